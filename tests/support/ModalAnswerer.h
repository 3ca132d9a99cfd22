#pragma once

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <functional>

// The child widget of that object name; a warning when there is none.
template <typename T> T *child(QWidget *parent, const char *name)
{
    T *w = parent->findChild<T *>(QLatin1String(name));
    if (!w)
        qWarning("no child %s", name);
    return w;
}

// Answers the modal windows a test opens, as a person would: every few milliseconds it looks at
// QApplication::activeModalWidget() and hands each new one to `handler`. A modal message box that
// the handler leaves open is recorded and closed with Ok, so a surprise box fails the test's
// checks instead of hanging it.
class ModalAnswerer : public QObject
{
public:
    using Handler = std::function<bool(QWidget *)>; // true when the handler took care of it

    explicit ModalAnswerer(Handler aHandler = Handler())
        : handler(std::move(aHandler))
    {
        connect(&timer, &QTimer::timeout, this, &ModalAnswerer::poll);
        timer.start(10);
    }

    void setHandler(Handler h) { handler = std::move(h); }

    struct Box
    {
        QString title;
        QString text;
    };
    QList<Box> boxes;
    int modalsSeen = 0;

    // Helpers for handlers.
    static QPushButton *okButton(QWidget *dialog)
    {
        auto *box = dialog->findChild<QDialogButtonBox *>();
        return box ? box->button(QDialogButtonBox::Ok) : nullptr;
    }
    // Waits (up to 3 s) until the Ok button is enabled: a sign dialog arms it a second after it shows.
    static void waitForOk(QWidget *dialog)
    {
        QPushButton *ok = okButton(dialog);
        for (int i = 0; i < 300 && ok && !ok->isEnabled(); ++i)
            QTest::qWait(10);
    }
    // Clicks Ok once it is enabled.
    static void confirm(QWidget *dialog)
    {
        waitForOk(dialog);
        QTest::mouseClick(okButton(dialog), Qt::LeftButton);
    }
    static void typeInto(QWidget *dialog, const char *lineEditName, const QString &text)
    {
        auto *edit = dialog->findChild<QLineEdit *>(QLatin1String(lineEditName));
        QVERIFY2(edit, lineEditName);
        edit->setFocus();
        QTest::keyClicks(edit, text);
    }

private:
    void poll()
    {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible())
            return;
        // A window gets the handler once, also when it becomes the active modal again after a
        // nested one closed.
        handled.removeAll(QPointer<QWidget>());
        if (handled.contains(modal))
            return;
        handled.append(modal);
        ++modalsSeen;
        if (auto *box = qobject_cast<QMessageBox *>(modal))
            boxes.append({ box->windowTitle(), box->text() });
        // Answered from a fresh event: an answer that opens a nested modal window (a file chooser
        // behind a button) blocks, and this polling timer does not fire again while it runs.
        QPointer<QWidget> target = modal;
        QTimer::singleShot(0, this, [this, target] {
            if (!target)
                return;
            if (handler && handler(target))
                return;
            if (auto *box = qobject_cast<QMessageBox *>(target.data())) {
                QAbstractButton *ok = box->button(QMessageBox::Ok);
                if (ok)
                    QTest::mouseClick(ok, Qt::LeftButton);
                else
                    box->reject();
            }
        });
    }

    Handler handler;
    QList<QPointer<QWidget>> handled;
    QTimer timer;
};
