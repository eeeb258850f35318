# Installs that work under any umask and from a build folder that root
# installed from before.
#
# CMake makes the folders of an install through the umask (0700 under umask
# 077) whatever CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS says; the user then
# cannot reach the helper, the menu entry or the icons. dwex_install() takes the
# arguments of install() and first makes each DESTINATION folder, with every
# missing folder above it, 0755. Folders that exist are left as they are.

install(CODE [[
  function(dwex_make_open_folder folder)
    set(path "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${folder}")
    set(missing)
    while(NOT path STREQUAL "" AND NOT EXISTS "${path}")
      list(PREPEND missing "${path}")
      get_filename_component(parent "${path}" DIRECTORY)
      if(parent STREQUAL path)
        break()
      endif()
      set(path "${parent}")
    endwhile()
    foreach(path IN LISTS missing)
      file(MAKE_DIRECTORY "${path}")
      file(CHMOD "${path}" DIRECTORY_PERMISSIONS
           OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endforeach()
  endfunction()

]])

# A manifest that root wrote cannot be written over by the user, so a per-user
# install after a root one would fail at its end; it is removed here (the build
# folder is the user's) and written anew when the install ends.
install(CODE "
  if(CMAKE_INSTALL_COMPONENT)
    file(REMOVE \"${CMAKE_BINARY_DIR}/install_manifest_\${CMAKE_INSTALL_COMPONENT}.txt\")
  else()
    file(REMOVE \"${CMAKE_BINARY_DIR}/install_manifest.txt\")
  endif()
")

function(dwex_install)
  set(folders)
  set(destination_next FALSE)
  foreach(argument IN LISTS ARGN)
    if(destination_next)
      list(APPEND folders "${argument}")
    endif()
    string(COMPARE EQUAL "${argument}" DESTINATION destination_next)
  endforeach()
  foreach(folder IN LISTS folders)
    install(CODE "dwex_make_open_folder(\"${folder}\")")
  endforeach()
  install(${ARGN})
endfunction()
