#pragma once

#include <QObject>
#include <QString>

#include <memory>

class QLabel;

namespace platform {

// The keyboard layout the user types with.
struct KeyboardLayout
{
    QString shortName; // for a small label: "US", "RU"
    QString name; // as the keyboard configuration names it: "English (US)", "Russian"
};

// Follows the keyboard layout while it lives. On an X11 display it is the active group of the X
// keyboard (XKB), read over a connection of its own, and `changed` is emitted when the user switches
// groups or the keyboard gets another keymap; without X it is the input method's locale, the only
// layout Qt tells about there.
class KeyboardLayoutWatcher : public QObject
{
    Q_OBJECT

public:
    explicit KeyboardLayoutWatcher(QObject *parent = nullptr);
    ~KeyboardLayoutWatcher() override;

    KeyboardLayout current() const;
    // Whether the layout is read from the X keyboard (not the locale).
    bool readsXkb() const;

signals:
    void changed();

private:
    void update();

    class Xkb;
    std::unique_ptr<Xkb> xkb;
    KeyboardLayout layout;
};

// Keeps a label showing the layout's short name, with its full name as the tool tip, for as long as
// the label lives.
void showKeyboardLayout(QLabel *label);

// The layout of a 0-based group in an XKB symbols name such as "pc+us+ru:2+inet(evdev)": "us" for
// group 0 and "ru" for group 1; empty when the name has none for that group.
QString xkbGroupLayout(const QString &symbols, int group);

} // namespace platform
