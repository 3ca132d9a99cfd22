/*
 * Tracks, by case-folded host, which hosts have a question open, so askOnce runs a question for a
 * host at most once at a time.
 */
#include "app/HostQuestions.h"

namespace {

QString hostKey(const QString &host)
{
    return host.toCaseFolded();
}

} // namespace

bool HostQuestions::askOnce(const QString &host, const std::function<void()> &question)
{
    const QString key = hostKey(host);
    if (open.contains(key))
        return false;
    open.insert(key);
    // The guard removes the key when question returns or throws, so the host never stays open
    // afterwards.
    struct Close
    {
        QSet<QString> &open;
        const QString &key;
        ~Close() { open.remove(key); }
    } close { open, key };
    question();
    return true;
}

bool HostQuestions::isOpen(const QString &host) const
{
    return open.contains(hostKey(host));
}
