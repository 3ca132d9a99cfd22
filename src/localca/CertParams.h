#pragma once

#include "platform/base/OpenSslOwners.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

// What generateCertificate makes: the text fields hold UTF-8, at most 128 bytes and a terminating zero.
struct CertParams
{
    char organization[129];
    char organizationalUnit[129]; // overwritten by the profile name during generation
    char commonName[129];
    char country[129]; // omitted when empty
    int days;
    char locality[129]; // omitted when empty
    char state[129]; // omitted when empty
    char subjectAltName[129]; // a complete subjectAltName value, omitted when empty
    char dnsName1[129]; // each non-empty one adds the subjectAltName "DNS:%s"
    char dnsName2[129];
    char dnsName3[129];
    int profile; // CertProfile
    int rsaBits;
    char curve[129]; // elliptic-curve name; empty means RSA
    // Root and Sub: the authority may issue only end-entity certificates, and only for this machine's
    // names (localhostBasicConstraints, localhostNameConstraints).
    bool localhostOnly;

    // All text fields empty, days and profile 0, rsaBits 4096, localhostOnly false.
    CertParams();
};

enum CertProfile {
    ProfileRoot = 1,
    ProfileSub = 2,
    ProfileServer = 3,
    ProfileClient = 4,
    ProfileServerAndClient = 5,
};

// A key and its certificate, owned by the pair: freed with it, the certificate first.
struct CertPair
{
    platform::ossl::Pkey key;
    platform::ossl::X509Ptr certificate;
};

// Copies text into a fixed field of CertParams, cut at 128 bytes without splitting a UTF-8 sequence.
void setCertParam(char (&field)[129], const char *text);
