#pragma once
// The music player's messages travel on the library's one channel type.

#include "common/channel.h"

namespace jukebox {

using common::Channel;
using common::SendError;

}  // namespace jukebox
