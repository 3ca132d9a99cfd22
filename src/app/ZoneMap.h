#pragma once

#include <QString>

namespace IE {

// The browser's security zone map of the current user (the Internet settings "ZoneMap" key):
// protocol defaults and the "Ranges" sub-keys, each with a ":Range" host and one zone per scheme.
// Every call opens the keys afresh.
class ZoneMap
{
public:
    static constexpr int trustedSitesZone = 2;

    // The zone that the map gives the host for the scheme: the scheme's protocol default (3, the
    // Internet zone, when there is none), replaced by the value of every range whose ":Range" equals
    // the host ignoring case and that names the scheme; the last such range wins.
    int zone(const QString &scheme, const QString &host) const;

    // Records the zone for the host: in the first range that names the host (ignoring case), or
    // else in a new range "Range<n>" after the existing ones. An empty host is refused.
    void addSite(const QString &scheme, const QString &host, int zone) const;

    // Takes the scheme off every range that names the host.
    void removeScheme(const QString &scheme, const QString &host) const;
};

} // namespace IE
