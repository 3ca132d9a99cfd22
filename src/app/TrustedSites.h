#pragma once

#include "api/TrustedZone.h"
#include "app/HostQuestions.h"

#include <QObject>
#include <QString>

namespace IE {

// The browser's security zone map of the current user (the Internet settings "ZoneMap" key):
// protocol defaults and the "Ranges" sub-keys, each with a ":Range" host and one zone per scheme.
// Every call opens the keys afresh.
class TrustedSites : public QObject, public ITrustedZone
{
    Q_OBJECT
public:
    explicit TrustedSites(QObject *parent = nullptr);

    // The zone that the map gives the host for the scheme: the scheme's protocol default (3, the
    // Internet zone, when there is none), replaced by the value of every range whose ":Range" equals
    // the host ignoring case and that names the scheme; the last such range wins. 2 is trusted.
    int zone(const QString &scheme, const QString &host) override;

    // Records the zone for the host: in the first range that names the host (ignoring case), or
    // else in a new range "Range<n>" after the existing ones. An empty host is refused.
    void addSite(const QString &scheme, const QString &host, const int &zone);

public slots:
    // Offers the user to add a host outside the trusted zone to it (Yes records it with zone 2).
    // One question per host at a time; an empty host asks nothing. GUI thread.
    void askAddTrustedHost(QString host);

private:
    HostQuestions questions;
};

} // namespace IE
