#pragma once

#include <QString>

class QFont;

namespace Ternvik {
struct ChainVerdict;
}

// HTML description of a certificate of the personal store, for the sign dialog's information
// panel. valid tells whether the current time lies inside its validity period.
QString describeStoreCertificate(const QString &fingerprint, bool &valid);

// Description of a PEM certificate file. The short form is only the subject's common name (empty
// when there is none or the file holds no readable certificate); the long form is an HTML table
// with links, followed by the reason when the certificate does not verify on its own.
// valid is true when the certificate verifies against a store that holds only itself. Given the
// verdict of the offering rule, the long form says instead why the certificate is not offered
// (nothing when it is), and valid tells whether it is offered.
QString describeCertificateFile(
    const QString &path, bool &valid, bool shortForm = false, const Ternvik::ChainVerdict *verdict = nullptr);

// Why a certificate is not offered to pages, with what the user can do about it, in plain text;
// empty for an offered certificate and for one that cannot be read (the description says that).
QString notOfferedText(const Ternvik::ChainVerdict &verdict);

// The narrowest width at which every label (the first column) of the tables in an HTML description
// stays on one line when shown in `font`, at most `limit`; 0 when the text has no table. The tables'
// label column takes a fixed share of the width, so the panel needs this width, not the text's own.
int widthForUnwrappedLabels(const QString &html, const QFont &font, int limit);
