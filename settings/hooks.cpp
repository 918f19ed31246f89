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
    // 'mdlc': MIDI clock output delivers it when its destination list changed.
    paneHooks.midiDestinationsChanged = audioStgsHandleChangedMIDIDestList;
    paneHooks.downloadSamples = downloadSampleSongs;
}
