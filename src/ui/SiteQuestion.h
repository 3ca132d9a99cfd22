#pragma once

#include <QMessageBox>

// The question whether a web site may use the service, with Yes and No. No letter alone answers
// it (the buttons carry no mnemonics), No is the default and has the focus, it stays on top, and
// an ActivationGuard keeps a click or a Return that was meant for the page from answering it.
class SiteQuestion : public QMessageBox
{
    Q_OBJECT

public:
    // text: plain text.
    explicit SiteQuestion(const QString &text, QWidget *parent = nullptr);

    // Brings the question in front of the user and waits for the answer; true for Yes.
    bool ask();

    void setVisible(bool visible) override;
};
