/*
 * Ties each audio setting to its name and to the number that identifies it in stored records.
 */
#include "config/sound.h"

const FieldTable<Sound>& Sound::fields() {
  // Static because RecordAdapter keeps pointers to these entries after its constructor returns.
  static const FieldTable<Sound> table{
      field("captureDevice", &Sound::captureDevice).storedAs(0),
      field("playbackDevice", &Sound::playbackDevice).storedAs(1),
      field("ringableDevice", &Sound::ringableDevice).storedAs(2),
      field("ignoreHidEvents", &Sound::ignoreHidEvents).storedAs(3),
      field("useOwnRingtone", &Sound::useOwnRingtone).storedAs(4),
      field("jitterBufferInit", &Sound::jitterBufferInit).storedAs(5),
      field("jitterBufferDiscard", &Sound::jitterBufferDiscard).storedAs(6),
  };
  return table;
}
