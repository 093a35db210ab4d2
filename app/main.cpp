// kolvane: a serial-line-to-telnet gateway. A character terminal on a serial port gets the prompt
// "TELNET >", types "open host[:port]", and talks to that host through the gateway.
#include "Main.h"
#include "SignalWatcher.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("kolvane"));
    // No display name: the window system would add it to every box's title, and each box's title is
    // its own caption alone.
    QApplication::setOrganizationName(QStringLiteral("Hadrell"));
    // The main window may be hidden while the help or the taskbar stand-in is the last window shown:
    // the program ends when the main window's close succeeds, not when windows run out.
    QApplication::setQuitOnLastWindowClosed(false);

    TForm1 form;
    // A stop request runs the same orderly shut-down as the Exit button.
    SignalWatcher stopSignals;
    QObject::connect(&stopSignals, &SignalWatcher::terminationRequested, &form, [&form] { form.close(); });

    form.FormCreate();
    form.show();
    return app.exec();
}
