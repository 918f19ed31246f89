#pragma once
// Links the main window's commands to the settings windows: 'pref' (Preferences), 'astg'
// (Audio Settings), 'aslc' (device list changed: Audio Settings menus) and 'dlsm' (sample-song
// download). Installed by initUI before the unwired commands are greyed out.

void installSettingsHooks();
