#include "promptuser.h"

#include <QByteArray>
#include <QThread>

#include <cstdlib>

namespace {

constexpr uint32_t returnKey = 0xff0d;
constexpr uint32_t escapeKey = 0xff1b;

// WM_CLASS holds the instance and class names, each ending in a NUL.
bool isPrompter(xcb_connection_t* connection, xcb_window_t window)
{
    xcb_get_property_reply_t* property = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64), nullptr);
    bool found = false;
    if (property) {
        const QByteArray value(static_cast<const char*>(xcb_get_property_value(property)),
                               xcb_get_property_value_length(property));
        found = value.startsWith(QByteArrayLiteral("gcr-prompter\0"));
    }
    std::free(property);
    return found;
}

bool viewable(xcb_connection_t* connection, xcb_window_t window)
{
    xcb_get_window_attributes_reply_t* attributes =
        xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), nullptr);
    const bool shown = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(attributes);
    return shown;
}

} // namespace

PromptUser::PromptUser()
    : connection(xcb_connect(nullptr, nullptr))
    , keyboard(connection)
{
}

PromptUser::~PromptUser()
{
    xcb_disconnect(connection);
}

// The prompter's dialog among the top-level windows (it also keeps a small
// unmapped leader window).
xcb_window_t PromptUser::shownPrompt()
{
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr);
    xcb_window_t found = XCB_WINDOW_NONE;
    if (tree) {
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree) && found == XCB_WINDOW_NONE; ++i) {
            if (viewable(connection, children[i]) && isPrompter(connection, children[i]))
                found = children[i];
        }
    }
    std::free(tree);
    return found;
}

bool PromptUser::promptShows()
{
    const xcb_window_t prompt = shownPrompt();
    if (prompt == XCB_WINDOW_NONE)
        return false;
    seen.insert(prompt);
    return true;
}

int PromptUser::promptsSeen() const
{
    return int(seen.size());
}

// With no window manager the keys go to the window under the pointer.
bool PromptUser::pointAt(xcb_window_t window)
{
    xcb_get_geometry_reply_t* geometry =
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr);
    if (!geometry)
        return false;
    keyboard.movePointer(geometry->x + geometry->width / 2, geometry->y + geometry->height / 2);
    std::free(geometry);
    // Paced like a person: the dialog is set up and the pointer has arrived
    // before the keys.
    QThread::msleep(300);
    return true;
}

// Keys typed while the dialog is still being set up can get lost; a prompt
// that stays (a password that arrived incomplete) gets another try.
bool PromptUser::actUntilClosed(const std::function<void()>& keys)
{
    for (int tries = 0; tries < 5; ++tries) {
        const xcb_window_t prompt = shownPrompt();
        if (prompt == XCB_WINDOW_NONE)
            return tries > 0;
        seen.insert(prompt);
        if (!pointAt(prompt))
            return false;
        keys();
        for (int waits = 0; waits < 30 && shownPrompt() == prompt; ++waits)
            QThread::msleep(100);
    }
    return shownPrompt() == XCB_WINDOW_NONE;
}

bool PromptUser::answer(const QString& password)
{
    return actUntilClosed([this, &password] {
        keyboard.type(password);
        QThread::msleep(200);
        keyboard.press(returnKey);
    });
}

bool PromptUser::dismiss()
{
    return actUntilClosed([this] { keyboard.press(escapeKey); });
}

QString PromptUser::keyringPassword()
{
    return qEnvironmentVariable("DWEX_TEST_KEYRING_PASSWORD");
}
