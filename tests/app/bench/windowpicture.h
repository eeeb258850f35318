/*
 * Copies a window's pixels from the X server over a connection of its own and writes them to an
 * image file. It returns false if the geometry, the pixels or the save fails.
 */
#pragma once

#include <xcb/xcb.h>

#include <QImage>
#include <QString>

#include <cstdlib>

// The window as it is on the screen, for a look at what the user sees.
inline bool saveWindowPicture(xcb_window_t window, const QString& path)
{
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    xcb_get_geometry_reply_t* geometry =
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr);
    xcb_get_image_reply_t* image = geometry ? xcb_get_image_reply(connection,
                                                                  xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                                                                window, 0, 0, geometry->width,
                                                                                geometry->height, ~0u),
                                                                  nullptr)
                                            : nullptr;
    bool saved = false;
    // At depth 24, Z-pixmap pixels are read as the 32-bit pixels of Format_RGB32; other depths are
    // not saved. The QImage uses the reply's memory without copying it, so the reply is freed only
    // after the save.
    if (image && image->depth == 24) {
        const QImage picture(xcb_get_image_data(image), geometry->width, geometry->height, QImage::Format_RGB32);
        saved = picture.save(path);
    }
    std::free(image);
    std::free(geometry);
    xcb_disconnect(connection);
    return saved;
}
