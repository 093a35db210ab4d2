#include "HiddenMode.h"

#include "Main.h"

HiddenMode::HiddenMode(TForm1* form) : m_form(form) {}

HiddenMode::~HiddenMode() = default;

void HiddenMode::install() {}

void HiddenMode::postHideCommand() {}

void HiddenMode::serialLinkChanged(bool) {}

void HiddenMode::shutDown() {}

void TForm1::HideWinClick()
{
    m_hiddenMode->postHideCommand();
}
