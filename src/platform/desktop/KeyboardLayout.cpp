/*
 * Follows the user's keyboard layout and shows it in a label. On the X11 platform an Xkb object
 * opens its own XCB connection through libxcb and libxcb-xkb loaded at run time, selects XKB
 * group-state, new-keyboard, map and names events, and when its socket becomes readable drains the
 * events and has the watcher re-read the layout. Elsewhere the watcher follows the input method's
 * locale. The watcher caches the last layout and emits changed only when the short or full name
 * differs, and showKeyboardLayout keeps a label in step with that signal.
 */
#include "platform/desktop/KeyboardLayout.h"

#include <QGuiApplication>
#include <QInputMethod>
#include <QLabel>
#include <QLocale>
#include <QSocketNotifier>
#include <QStringList>

#include <xcb/xcb.h>
// The XKB header names a member "explicit", a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

namespace platform {

namespace {

// libxcb allocates replies, events and errors with malloc, and the caller releases them with free,
// so Reply owns them that way.
struct FreeDeleter
{
    void operator()(void *p) const { std::free(p); }
};
template <typename T> using Reply = std::unique_ptr<T, FreeDeleter>;

// libxcb and its XKB part, loaded at run time and only on an X11 display, as the window functions do.
// Qt's X11 platform plugin has both loaded already.
struct XcbFunctions
{
    // A function-local static is built once, on first use, and its libraries stay open until
    // static destruction.
    static const XcbFunctions &instance()
    {
        static const XcbFunctions functions;
        return functions;
    }

    // True only when both libraries opened and every pointer below resolved; no pointer may be
    // called while it is false.
    bool usable = false;
    decltype(&xcb_connect) connect = nullptr;
    decltype(&xcb_disconnect) disconnect = nullptr;
    decltype(&xcb_connection_has_error) hasError = nullptr;
    decltype(&xcb_get_file_descriptor) fileDescriptor = nullptr;
    decltype(&xcb_poll_for_event) pollForEvent = nullptr;
    decltype(&xcb_flush) flush = nullptr;
    decltype(&xcb_request_check) requestCheck = nullptr;
    decltype(&xcb_get_atom_name) getAtomName = nullptr;
    decltype(&xcb_get_atom_name_reply) getAtomNameReply = nullptr;
    decltype(&xcb_get_atom_name_name) atomNameText = nullptr;
    decltype(&xcb_get_atom_name_name_length) atomNameLength = nullptr;
    decltype(&xcb_xkb_use_extension) useExtension = nullptr;
    decltype(&xcb_xkb_use_extension_reply) useExtensionReply = nullptr;
    decltype(&xcb_xkb_select_events_aux_checked) selectEvents = nullptr;
    decltype(&xcb_xkb_get_state) getState = nullptr;
    decltype(&xcb_xkb_get_state_reply) getStateReply = nullptr;
    decltype(&xcb_xkb_get_names) getNames = nullptr;
    decltype(&xcb_xkb_get_names_reply) getNamesReply = nullptr;
    decltype(&xcb_xkb_get_names_value_list) namesValueList = nullptr;
    decltype(&xcb_xkb_get_names_value_list_unpack) unpackNames = nullptr;

private:
    XcbFunctions()
    {
        xcb = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
        xkb = dlopen("libxcb-xkb.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!xcb || !xkb)
            return;
        bool all = true;
        // Casts each dlsym result to the member's own pointer type; one null lookup leaves all
        // false, so a partial load is never usable even though some pointers are set.
        auto resolve = [&all](void *library, auto &function, const char *name) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(library, name));
            all = all && function;
        };
        resolve(xcb, connect, "xcb_connect");
        resolve(xcb, disconnect, "xcb_disconnect");
        resolve(xcb, hasError, "xcb_connection_has_error");
        resolve(xcb, fileDescriptor, "xcb_get_file_descriptor");
        resolve(xcb, pollForEvent, "xcb_poll_for_event");
        resolve(xcb, flush, "xcb_flush");
        resolve(xcb, requestCheck, "xcb_request_check");
        resolve(xcb, getAtomName, "xcb_get_atom_name");
        resolve(xcb, getAtomNameReply, "xcb_get_atom_name_reply");
        resolve(xcb, atomNameText, "xcb_get_atom_name_name");
        resolve(xcb, atomNameLength, "xcb_get_atom_name_name_length");
        resolve(xkb, useExtension, "xcb_xkb_use_extension");
        resolve(xkb, useExtensionReply, "xcb_xkb_use_extension_reply");
        resolve(xkb, selectEvents, "xcb_xkb_select_events_aux_checked");
        resolve(xkb, getState, "xcb_xkb_get_state");
        resolve(xkb, getStateReply, "xcb_xkb_get_state_reply");
        resolve(xkb, getNames, "xcb_xkb_get_names");
        resolve(xkb, getNamesReply, "xcb_xkb_get_names_reply");
        resolve(xkb, namesValueList, "xcb_xkb_get_names_value_list");
        resolve(xkb, unpackNames, "xcb_xkb_get_names_value_list_unpack");
        usable = all;
    }

    // Only handles that were opened are closed, the XKB library before the core one.
    ~XcbFunctions()
    {
        if (xkb)
            dlclose(xkb);
        if (xcb)
            dlclose(xcb);
    }

    XcbFunctions(const XcbFunctions &) = delete;
    XcbFunctions &operator=(const XcbFunctions &) = delete;

    void *xcb = nullptr;
    void *xkb = nullptr;
};

// The short name is the upper-cased BCP 47 name, so a bcp47Name of "ru" gives "RU" with "Russian"
// as the full name.
KeyboardLayout localeLayout()
{
    const QLocale locale = QGuiApplication::inputMethod()->locale();
    return { locale.bcp47Name().toUpper(), QLocale::languageToString(locale.language()) };
}

} // namespace

// The X keyboard's active group over a connection of this watcher's own, whose XKB events (a group
// switch, a new keymap or new names) arrive through a socket notifier on the GUI thread.
class KeyboardLayoutWatcher::Xkb
{
public:
    // Each early return leaves selected false, and the watcher then discards this object; once
    // connection is set, the destructor disconnects it.
    explicit Xkb(KeyboardLayoutWatcher *watcher)
        : x(XcbFunctions::instance())
    {
        if (!x.usable)
            return;
        // A null display name means the DISPLAY environment variable; a failed connect is reported
        // through hasError, and that connection still has to be disconnected.
        xcb_connection_t *made = x.connect(nullptr, nullptr);
        if (!made)
            return;
        if (x.hasError(made) != 0) {
            x.disconnect(made);
            return;
        }
        connection = made;
        // The XKB protocol requires UseExtension before any other XKB request on this connection;
        // this call blocks for its reply.
        Reply<xcb_xkb_use_extension_reply_t> version(x.useExtensionReply(
            connection, x.useExtension(connection, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr));
        if (!version || !version->supported)
            return;
        // Group changes of the state, and every change of the keymap or its names.
        const uint16_t keymapEvents = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY
            | XCB_XKB_EVENT_TYPE_NAMES_NOTIFY;
        // Zeroed so that no state parts besides the group are selected through details.
        xcb_xkb_select_events_details_t details;
        std::memset(&details, 0, sizeof details);
        details.affectState = XCB_XKB_STATE_PART_GROUP_STATE;
        details.stateDetails = XCB_XKB_STATE_PART_GROUP_STATE;
        // The three keymap event types are selected in full through selectAll, while state
        // notifications are limited to group changes through details; requestCheck waits for the
        // server, so a refused selection ends here.
        Reply<xcb_generic_error_t> error(x.requestCheck(connection,
            x.selectEvents(connection, XCB_XKB_ID_USE_CORE_KBD,
                keymapEvents | XCB_XKB_EVENT_TYPE_STATE_NOTIFY, 0, keymapEvents, 0xff, 0xff, &details)));
        if (error)
            return;
        // Readability of the connection's socket drains the queue, and the watcher re-reads only
        // when an XKB event was among the events drained.
        notifier = std::make_unique<QSocketNotifier>(x.fileDescriptor(connection), QSocketNotifier::Read);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, watcher, [this, watcher] {
            if (drainEvents())
                watcher->update();
        });
        selected = true;
    }

    ~Xkb()
    {
        // The notifier goes before the disconnect, so it never watches a closed descriptor.
        notifier.reset();
        if (connection)
            x.disconnect(connection);
    }

    Xkb(const Xkb &) = delete;
    Xkb &operator=(const Xkb &) = delete;

    bool usable() const { return selected; }

    // Two round trips to the server; if either reply is missing, both names stay empty.
    KeyboardLayout read()
    {
        KeyboardLayout layout;
        Reply<xcb_xkb_get_state_reply_t> state(
            x.getStateReply(connection, x.getState(connection, XCB_XKB_ID_USE_CORE_KBD), nullptr));
        Reply<xcb_xkb_get_names_reply_t> names(x.getNamesReply(connection,
            x.getNames(connection, XCB_XKB_ID_USE_CORE_KBD,
                XCB_XKB_NAME_DETAIL_SYMBOLS | XCB_XKB_NAME_DETAIL_GROUP_NAMES),
            nullptr));
        if (!state || !names)
            return layout;
        xcb_xkb_get_names_value_list_t values;
        std::memset(&values, 0, sizeof values);
        // Fills values from the variable part of the reply, as laid out by its which mask and
        // counts.
        x.unpackNames(x.namesValueList(names.get()), names->nTypes, names->indicators, names->virtualMods,
            names->groupNames, names->nKeys, names->nKeyAliases, names->nRadioGroups, names->which, &values);
        const int group = state->group;
        // The group names come for the groups whose bit is set, in order.
        int index = 0;
        for (int bit = 0; bit < group; ++bit)
            index += (names->groupNames >> bit) & 1;
        // A group without its bit set has no name, so name stays empty.
        if (values.groups && ((names->groupNames >> group) & 1))
            layout.name = atomName(values.groups[index]);
        // The short name comes from the symbols string; when that has no entry for the group, the
        // full name is used instead.
        layout.shortName = xkbGroupLayout(atomName(values.symbolsName), group).toUpper();
        if (layout.shortName.isEmpty())
            layout.shortName = layout.name;
        return layout;
    }

private:
    // Takes every queued event off the connection; true when one was an XKB event (the only kind
    // selected here; errors of this connection's requests are checked where they are made).
    bool drainEvents()
    {
        bool seen = false;
        while (xcb_generic_event_t *event = x.pollForEvent(connection)) {
            // pollForEvent never blocks; masking off the synthetic bit leaves 0 only for an error,
            // so any other response counts as an XKB event.
            seen = seen || (event->response_type & 0x7f) != 0;
            std::free(event);
        }
        return seen;
    }

    QString atomName(xcb_atom_t atom)
    {
        // XCB_ATOM_NONE and a failed request both give an empty name; anything else costs one
        // round trip.
        if (atom == XCB_ATOM_NONE)
            return {};
        Reply<xcb_get_atom_name_reply_t> reply(
            x.getAtomNameReply(connection, x.getAtomName(connection, atom), nullptr));
        if (!reply)
            return {};
        return QString::fromUtf8(x.atomNameText(reply.get()), x.atomNameLength(reply.get()));
    }

    const XcbFunctions &x;
    xcb_connection_t *connection = nullptr;
    std::unique_ptr<QSocketNotifier> notifier;
    bool selected = false;
};

KeyboardLayoutWatcher::KeyboardLayoutWatcher(QObject *parent)
    : QObject(parent)
{
    // XKB is tried only on the xcb platform, and the locale signal is connected only when XKB is
    // not in use.
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        xkb = std::make_unique<Xkb>(this);
        if (!xkb->usable())
            xkb.reset();
    }
    if (!xkb) {
        connect(QGuiApplication::inputMethod(), &QInputMethod::localeChanged, this,
            &KeyboardLayoutWatcher::update);
    }
    layout = xkb ? xkb->read() : localeLayout();
}

KeyboardLayoutWatcher::~KeyboardLayoutWatcher() = default;

KeyboardLayout KeyboardLayoutWatcher::current() const
{
    return layout;
}

bool KeyboardLayoutWatcher::readsXkb() const
{
    return xkb != nullptr;
}

void KeyboardLayoutWatcher::update()
{
    const KeyboardLayout now = xkb ? xkb->read() : localeLayout();
    // Both names are compared, so changed is emitted only when at least one of them differs.
    if (now.shortName == layout.shortName && now.name == layout.name)
        return;
    layout = now;
    emit changed();
}

void showKeyboardLayout(QLabel *label)
{
    // Parented to the label, the watcher goes with it, and the connection uses the label as
    // context, so show never runs on a deleted label.
    auto *watcher = new KeyboardLayoutWatcher(label);
    const auto show = [label, watcher] {
        const KeyboardLayout layout = watcher->current();
        label->setText(layout.shortName);
        label->setToolTip(layout.name);
    };
    QObject::connect(watcher, &KeyboardLayoutWatcher::changed, label, show);
    show();
}

// Example for group 1 and "pc+us+ru:2+inet(evdev)": "pc" is skipped as part 0, "us" becomes first,
// and "ru:2" matches index 2 (group + 1) and is returned. For group 0, "ru:2" does not match,
// "inet" comes after first is already set, and "us" is returned.
QString xkbGroupLayout(const QString &symbols, int group)
{
    // "pc+us+ru:2+inet(evdev)+group(alt_shift_toggle)": the model's keys first, then the layout of
    // group 1 without an index and those of further groups with theirs, then options.
    QString first;
    const QStringList parts = symbols.split(QLatin1Char('+'), Qt::SkipEmptyParts);
    for (int i = 0; i < parts.size(); ++i) {
        QString part = parts.at(i);
        int index = 1;
        const int colon = part.indexOf(QLatin1Char(':'));
        if (colon >= 0) {
            bool ok = false;
            // A part whose index after the colon is not a number is skipped entirely.
            index = part.mid(colon + 1).toInt(&ok);
            if (!ok)
                continue;
            part.truncate(colon);
        }
        // Drops a variant in parentheses and any path before the last slash, so "inet(evdev)"
        // gives "inet".
        part = part.section(QLatin1Char('('), 0, 0).section(QLatin1Char('/'), -1);
        if (part.isEmpty())
            continue;
        if (colon >= 0) {
            if (index == group + 1)
                return part;
        } else if (first.isEmpty() && i > 0) {
            first = part; // the model ("pc") comes before it
        }
    }
    // Only group 0 falls back to the first unindexed layout; an explicit ":1" still matches group
    // 0 in the loop.
    return group == 0 ? first : QString();
}

} // namespace platform
