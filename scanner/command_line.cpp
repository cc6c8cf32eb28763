/*
 * Turns the program's arguments into Settings plus the run-wide Quiet and DeleteNewDupes flags,
 * and prints the usage text or the chosen settings. ReadCommandLine clears both flags, reads at
 * most one option word, then fills in default database names and takes the last argument as the
 * directory. PrintSettings reads those flags as well as the Settings it is given, so it shows the
 * full choice only after ReadCommandLine has succeeded.
 */
#include "scanner/command_line.h"

#include <cstdio>
#include <cstdlib>

#include "scanner/run_state.h"

namespace {

constexpr const char* kDefaultDatabase = "krelby.dat";
constexpr const char* kVersionBanner = "\nKrelby 2.0.3 by Norvane Labs\n";

}  // namespace

std::optional<Settings> ReadCommandLine(int argc, char** argv) {
  if (argc < 2) {
    return std::nullopt;
  }
  Settings settings;
  Quiet = false;
  DeleteNewDupes = false;
  // Without an option word the directory is argv[1], so next stays 1.
  int next = 1;  // the next untaken argument
  const char* word = argv[1];
  if (word[0] == '-' && word[1] == '-') {
    return std::nullopt;  // "--dry-run" and the like are no letters: read as such, d r n would purge
  }
  if (word[0] == '-') {
    next = 2;
    for (const char* letter = word + 1; *letter != '\0'; ++letter) {
      switch (*letter) {
        case 'c':
          settings.ClearDatabase = true;
          break;
        case 'd':
          DeleteNewDupes = true;
          break;
        case 'l':
          // Letters that take a value use the following arguments in the order they appear: "-ls a
          // b dir" gives LoadName "a" and SaveName "b", leaving next at 4.
          if (next == argc) {
            return std::nullopt;
          }
          settings.LoadName = argv[next++];
          break;
        case 'n':
          settings.NoSave = true;
          break;
        case 'q':
          Quiet = true;
          break;
        case 'r':
          settings.PurgeMode = true;
          break;
        case 's':
          if (next == argc) {
            return std::nullopt;
          }
          settings.SaveName = argv[next++];
          break;
        case 'v':
          std::printf("Version:%s", kVersionBanner);
          break;
        default:  // unknown letters are ignored without a message
          break;
      }
    }
  }
  // Purge mode needs no directory: "-r" alone has next == argc == 2 and still passes, and ScanPath
  // is then "-r" itself.
  if (next == argc && !settings.PurgeMode) {
    return std::nullopt;  // nothing left for the directory
  }
  if (settings.LoadName == nullptr) {
    settings.LoadName = kDefaultDatabase;
  }
  // In purge mode an s value is overridden.
  if (settings.SaveName == nullptr || settings.PurgeMode) {
    settings.SaveName = settings.LoadName;  // the purge rewrites the file it loaded
  }
  // Always the final argument, whatever the letters took: "-l db dir" sets ScanPath to "dir".
  settings.ScanPath = argv[argc - 1];
  return settings;
}

void ExitWithUsage(const char* programName) {
  std::printf("USAGE: %s -dclnqrs [db to load] [db to save] <directory to scan>\n", programName);
  std::puts("\tc = clear database");
  std::puts("\td = delete new dupes");
  std::puts("\tl = load name given");
  std::puts("\tn = dont add files to db");
  std::puts("\tq = quiet mode ");
  std::puts("\tr = delete dupes saved in .dat");
  std::puts("\ts = save name given");
  std::puts("\tv = show version information");
  std::printf("IF -r is given %s only -lq are supported! DB will be saved after its done!\n", programName);
  std::exit(255);
}

void PrintSettings(const Settings& settings, const char* programName) {
  std::printf("%s settings:\n", programName);
  std::printf("Load DB               : %s\n", settings.LoadName);
  std::printf("Save DB as            : %s\n", settings.SaveName);
  if (!settings.PurgeMode) {
    std::printf("Directory to Scan     : %s\n", settings.ScanPath);
  }
  std::puts(settings.PurgeMode ? "Delete Dupes from DB  : YES" : "Delete Dupes from DB  : NO");
  // Purge mode always loads the database (see LoadAtStart), so clearing is reported as NO there.
  std::puts(settings.ClearDatabase && !settings.PurgeMode ? "Clear Log             : YES" : "Clear Log             : NO");
  std::puts(DeleteNewDupes ? "Delete new Dupes      : YES" : "Delete new Dupes      : NO");
  std::puts(settings.SaveAtEnd() ? "Save Database         : YES" : "Save Database         : NO");
  if (Quiet) {
    std::puts("Be Quiet              : YES\n");
  } else {
    std::puts("Be Quiet              : NO\n\nDUPE List:");
  }
}
