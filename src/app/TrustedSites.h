#pragma once

#include "api/TrustedZone.h"

#include <QObject>
#include <QString>

namespace IE {

// The browser's security zone map of the current user (the Internet settings "ZoneMap" key):
// protocol defaults and the "Ranges" sub-keys, each with a ":Range" host and one zone per scheme.
class TrustedSites : public QObject, public ITrustedZone
{
    Q_OBJECT
public:
    explicit TrustedSites(QObject *parent = nullptr);

    // The zone that the map gives the host for the scheme: the scheme's protocol default (3, the
    // Internet zone, when there is none), replaced by the value of every range whose ":Range" equals
    // the host ignoring case and that names the scheme; the last such range wins. 2 is trusted.
    int zone(const QString &scheme, const QString &host) override;
};

} // namespace IE
