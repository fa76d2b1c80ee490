// Where the editor reads and writes a configuration file: the same search
// as the batch, confined to the search folders, and an atomic save.
#pragma once

#include <string>

namespace dorvane::editor {

struct ConfigFile {
    std::string name;  // as given
    std::string path;  // where the search found it, or Data/ beside the program
    bool exists = false;
    std::string bytes;  // the file as read, when it exists
};

// A name stays inside the folder it is looked up in: relative, no "." or
// ".." parts, no empty parts, no control characters.
bool CheckConfigName(const std::string& name, std::string& why);

// Finds and reads the file as DorvaneCmd -s would; a file whose real path
// lies outside the folder it was found in (a symbolic link out) is refused.
bool OpenConfig(const std::string& programFolder, const std::string& name, ConfigFile& file,
                std::string& why);

// Removes the temporary files of saves that were killed (locked by no live
// save; those of earlier versions' pattern also this user's and older than
// `minAgeSeconds`) from the preset folders, the user's configuration folder
// and the file's own folder.
void RemoveStaleSaveFiles(const std::string& programFolder, const ConfigFile& file,
                          int minAgeSeconds);

// Writes the bytes into the folder where the file was found when that folder
// is writable (Data/ beside the program for a new one), else into
// $XDG_CONFIG_HOME/dorvane (~/.config/dorvane when that is unset or not
// absolute): a temporary file, fsync, then a rename over the
// target, so a failed save leaves the old file as it was. The owner, group
// and mode of the old file are kept (a save that cannot keep the owner is
// refused); a new file gets 0666 under the umask. A symbolic link is
// followed (inside the folder) and stays; a hard link to the old file
// keeps the old contents.
bool SaveConfig(const std::string& programFolder, const ConfigFile& file, const std::string& bytes,
                std::string& savedPath, std::string& why);

}  // namespace dorvane::editor
