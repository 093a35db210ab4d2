// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 Kolvane developers
#pragma once
// Shared set-up of the gateway tests: a private settings directory, settings written before start-up,
// and a TForm1 started as the program starts it.
#include "Main.h"
#include "SettingsStore.h"
#include "ui_Form1.h"

#include <QMap>
#include <QSettings>
#include <QTemporaryDir>

#include <memory>

// Call first thing in main(): the tests never see the user's own settings or a screen.
inline void isolateFromUser(QTemporaryDir& configHome)
{
    qputenv("XDG_CONFIG_HOME", configHome.path().toLocal8Bit());
    qputenv("QT_QPA_PLATFORM", "offscreen");
}

inline void writeStoredSettings(const QMap<QString, QString>& values, bool clearFirst = true)
{
    QSettings store(settingsFilePath(), QSettings::IniFormat);
    if (clearFirst)
        store.clear();
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        store.setValue(it.key(), it.value());
    store.sync();
}

inline QString storedValue(const QString& name)
{
    QSettings store(settingsFilePath(), QSettings::IniFormat);
    return store.value(name).toString();
}

inline std::unique_ptr<TForm1> startGateway()
{
    auto form = std::make_unique<TForm1>();
    form->FormCreate();
    form->show();
    return form;
}
