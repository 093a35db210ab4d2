# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 Kolvane developers
# The settings store's fuzzer: arbitrary bytes as the settings file. Included by fuzz/CMakeLists.txt,
# whose functions build it with the fuzzer's instrumentation and add its corpus and bounded runs.
get_filename_component(kolvane_settings_dir ${CMAKE_CURRENT_LIST_DIR}/../settings ABSOLUTE)
kolvane_add_fuzzer(fuzz_settings ${CMAKE_CURRENT_LIST_DIR}/fuzz_settings.cpp
  ${kolvane_settings_dir}/SettingsStore.cpp ${kolvane_settings_dir}/FileAccess.cpp)
target_include_directories(fuzz_settings PRIVATE ${kolvane_settings_dir})
target_link_libraries(fuzz_settings PRIVATE Qt6::Core kolvane_common)
kolvane_add_fuzz_tests(fuzz_settings settings 65536)
