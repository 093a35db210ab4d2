// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
// A look from outside at the gateway's windows, for gateway_smoke.py: what the window system
// itself holds, not what Qt says it asked for.
//   system_menu_probe list           one line per top-level window of another process whose title
//                                    begins with "Kolvane v1.0":
//                                    "window <visible 0|1> <width>x<height> <title>"
//   system_menu_probe post <command> posts WM_SYSCOMMAND <command> to the visible one titled
//                                    "Kolvane v1.0" alone, as the menu does when the entry is chosen
//   system_menu_probe endsession     sends it WM_ENDSESSION (a log-off) and, once it has answered
//                                    (30 s at most), ends its process, as Windows does when the
//                                    user's session ends: what the gateway did not do inside the
//                                    message is not done
// (The system menu itself cannot be read from another process under wine: tst_system_menu reads it
// from inside.)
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
                && std::wcsncmp(title, L"Kolvane v1.0", 12) == 0)
                reinterpret_cast<std::vector<HWND>*>(param)->push_back(window);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

bool isMainTitle(HWND window)
{
    wchar_t title[64] = {};
    GetWindowTextW(window, title, 64);
    return std::wcscmp(title, L"Kolvane v1.0") == 0;
}

void list(HWND window)
{
    wchar_t title[64] = {};
    GetWindowTextW(window, title, 64);
    RECT frame {};
    GetWindowRect(window, &frame);
    std::printf("window %d %ldx%ld %ls\n", IsWindowVisible(window) ? 1 : 0, frame.right - frame.left,
                frame.bottom - frame.top, title);
}

} // namespace

int main(int argc, char* argv[])
{
    const std::vector<HWND> windows = gatewayWindows();
    if (windows.empty()) {
        std::printf("no window\n");
        return 1;
    }
    if (argc == 2 && std::strcmp(argv[1], "endsession") == 0) {
        for (HWND window : windows)
            if (IsWindowVisible(window) && isMainTitle(window)) {
                DWORD process = 0;
                GetWindowThreadProcessId(window, &process);
                const HANDLE handle = OpenProcess(PROCESS_TERMINATE, FALSE, process);
                DWORD_PTR answer = 0;
                const bool answered = SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL,
                                                          30000, &answer);
                const bool ended = handle && TerminateProcess(handle, 0);
                if (handle)
                    CloseHandle(handle);
                return answered && ended ? 0 : 1;
            }
        return 1;
    }
    if (argc == 3 && std::strcmp(argv[1], "post") == 0) {
        for (HWND window : windows)
            if (IsWindowVisible(window) && isMainTitle(window))
                return PostMessageW(window, WM_SYSCOMMAND, WPARAM(std::atoi(argv[2])), 0) ? 0 : 1;
        return 1;
    }
    for (HWND window : windows)
        list(window);
    return 0;
}
