#pragma once

// Renaming a name within one directory without ever replacing what already has the new name:
// how a deletion takes a duplicate's name out of the way before it looks at the kept copy again.

// Renames `from` to `to`, both in `directory`. 0, or an errno value (EEXIST when `to` exists);
// on failure `from` is left as it was.
int RenameNoReplace(int directory, const char* from, const char* to);

// The portable way, also used where the system's own call is missing or refused: a second hard
// link under the new name (which never replaces anything), then the old name removed; where the
// file system has no hard links, a rename after making sure the new name is free.
int RenameNoReplacePortable(int directory, const char* from, const char* to);
