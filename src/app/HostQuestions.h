#pragma once

#include <QSet>
#include <QString>

#include <functional>

// The hosts that have a question to the user open. A page fires many requests at once, and each
// may ask about its site; while a question about a host is on screen (modal dialogs run nested
// event loops, so further requests arrive meanwhile), the same host asks nothing more. Once the user
// has answered, the next request may ask again. GUI thread only.
class HostQuestions
{
public:
    // Runs `question` unless one about the same host (letter case ignored) is open; returns whether
    // it ran. The host counts as open until `question` returns.
    bool askOnce(const QString &host, const std::function<void()> &question);

    bool isOpen(const QString &host) const;

private:
    QSet<QString> open;
};
