// The settings windows' links to the command table.

#include "settings/hooks.h"

#include "app/commands.h"
#include "settings/audiosettings.h"
#include "settings/prefs.h"
#include "settings/welcome.h"

void installSettingsHooks()
{
    paneHooks.openPrefs = doPrefs;
    paneHooks.openAudioSettings = doAudioStgs;
    paneHooks.audioDevicesChanged = refreshAudioStgs;
    // 'mdlc' (audioStgsHandleChangedMIDIDestList) is posted by MIDI clock output: not wired
    // yet -- MIDI clock output wires it with the destination list.
    paneHooks.downloadSamples = downloadSampleSongs;
}
