// What the POSIX layer's streams ask of the file system behind a descriptor when
// a file is encrypted in place (see Room and stream_keep_clone in platform.h).
// Not part of the platform contract.
#pragma once

namespace platform::posix {

// Overwriting a block of the file behind fd is known to write it where it is,
// taking no new block (see Room::copy_on_write for the kinds). False when that
// cannot be told.
bool overwrites_in_place(int fd);

// A clone of the file behind fd (which must be open for reading) in a new unnamed
// file of the directory that holds name: its descriptor, or -1.
int clone_in_directory(int fd, const char* name);
// Cuts the file behind fd to the clone's size and clones the clone over it.
bool clone_back(int fd, int clone);
// Gives the unnamed clone a name; false when it cannot.
bool link_clone(int clone, const char* name);

}  // namespace platform::posix
