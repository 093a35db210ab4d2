#pragma once
// Hidden mode: the hide toggle, the second keyboard and the taskbar menu, all driven from one
// application-wide event filter (AppMessage).
#include <QObject>

class TForm1;

class HiddenMode : public QObject {
    Q_OBJECT
public:
    explicit HiddenMode(TForm1* form);
    ~HiddenMode() override;

    void install();                     // the event filter and the menu entries (start-up)
    void postHideCommand();             // queue system command 1026 to the main window
    void serialLinkChanged(bool open);  // greys "Serial connect" while the link is open
    void shutDown();                    // the tray icon and the taskbar stand-in go away

private:
    TForm1* m_form;
};
