// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// A look from outside at the gateway's windows, for gateway_smoke.py: what the window system
// itself holds, not what Qt says it asked for.
//   system_menu_probe list           one line per top-level window titled "Kolvane v1.0" of another
//                                    process: "window <visible 0|1>", then its system menu, one
//                                    line per entry: "entry <id> <grayed 0|1> <checked 0|1> <text>"
//                                    (a separator is id 0 with an empty text)
//   system_menu_probe post <command> posts WM_SYSCOMMAND <command> to the visible one, as the
//                                    menu does when the entry is chosen
// Exit status 1 when no such window is there.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

namespace {

std::vector<HWND> gatewayWindows()
{
    std::vector<HWND> found;
    EnumWindows(
        [](HWND window, LPARAM param) -> BOOL {
            wchar_t title[64] = {};
            DWORD process = 0;
            GetWindowThreadProcessId(window, &process);
            if (process != GetCurrentProcessId() && GetWindowTextW(window, title, 64) > 0
                && std::wcscmp(title, L"Kolvane v1.0") == 0)
                reinterpret_cast<std::vector<HWND>*>(param)->push_back(window);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

void list(HWND window)
{
    RECT frame {};
    GetWindowRect(window, &frame);
    std::printf("window %d %ldx%ld\n", IsWindowVisible(window) ? 1 : 0, frame.right - frame.left, frame.bottom - frame.top);
    HMENU menu = GetSystemMenu(window, FALSE);
    const int count = menu ? GetMenuItemCount(menu) : 0;
    for (int i = 0; i < count; ++i) {
        wchar_t text[128] = {};
        MENUITEMINFOW item {};
        item.cbSize = sizeof item;
        item.fMask = MIIM_ID | MIIM_STATE | MIIM_FTYPE | MIIM_STRING;
        item.dwTypeData = text;
        item.cch = 127;
        if (!GetMenuItemInfoW(menu, UINT(i), TRUE, &item))
            continue;
        const bool separator = item.fType & MFT_SEPARATOR;
        std::printf("entry %u %d %d %ls\n", separator ? 0u : item.wID, (item.fState & MFS_GRAYED) ? 1 : 0,
                    (item.fState & MFS_CHECKED) ? 1 : 0, separator ? L"" : text);
    }
}

} // namespace

int main(int argc, char* argv[])
{
    const std::vector<HWND> windows = gatewayWindows();
    if (windows.empty()) {
        std::printf("no window\n");
        return 1;
    }
    if (argc == 3 && std::strcmp(argv[1], "post") == 0) {
        for (HWND window : windows)
            if (IsWindowVisible(window))
                return PostMessageW(window, WM_SYSCOMMAND, WPARAM(std::atoi(argv[2])), 0) ? 0 : 1;
        return 1;
    }
    for (HWND window : windows)
        list(window);
    return 0;
}
