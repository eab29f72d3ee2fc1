#include "config/sound.h"

const FieldTable<Sound>& Sound::fields() {
  static const FieldTable<Sound> table{
      field("captureDevice", &Sound::captureDevice),
      field("playbackDevice", &Sound::playbackDevice),
      field("ringableDevice", &Sound::ringableDevice),
      field("ignoreHidEvents", &Sound::ignoreHidEvents),
      field("useOwnRingtone", &Sound::useOwnRingtone),
      field("jitterBufferInit", &Sound::jitterBufferInit),
      field("jitterBufferDiscard", &Sound::jitterBufferDiscard),
  };
  return table;
}
