#include "scanner/content.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "scanner/content_nodes.h"
#include "scanner/database_lock.h"
#include "scanner/deletion.h"
#include "scanner/file_compare.h"
#include "scanner/hash_lanes.h"
#include "scanner/progress.h"
#include "scanner/run_state.h"
#include "scanner/sweep.h"

namespace {

bool Removed(Entry e) { return Get(e, Field::NameLength) == 0; }

bool SameMD5(Entry a, Entry b) { return std::memcmp(a.Bytes + kMD5Offset, b.Bytes + kMD5Offset, kMD5Size) == 0; }

bool SameRecordedContent(Entry a, Entry b) {
  return Get(a, Field::CRC32) == Get(b, Field::CRC32) && SameMD5(a, b) && Get(a, Field::SIZE) == Get(b, Field::SIZE);
}

FileStatus StatusOf(const struct stat& s) {
  return FileStatus{static_cast<std::uint64_t>(s.st_size), static_cast<std::int64_t>(s.st_ctime),
                    static_cast<std::int64_t>(s.st_mtime)};
}

// The file as it is now is the file as its entry records it: size and both times. Otherwise it
// changed since its checksums were taken, and they say nothing of what it holds. A status-change
// time that this run's own deletions moved (a second name of the file taken away) says nothing of
// the content.
bool RecordedStatusHolds(Entry e, const struct stat& now) {
  return Get(e, Field::SIZE) == static_cast<std::uint32_t>(now.st_size) &&
         Get(e, Field::LastWrite) == static_cast<std::int64_t>(now.st_mtime) &&
         (Get(e, Field::CreationTime) == static_cast<std::int64_t>(now.st_ctime) || RunMovedChangeTime(now));
}

// The same file, as far as a status shows, with the same content.
bool SameLook(const struct stat& a, const struct stat& b) {
  return SameInode(a, b) && SameSizeAndWriteTime(a, b) && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// What a walk along a run of equal keys does next.
enum class AlongRun {
  kNext,        // on to the next node of the run
  kStop,        // the walk ends here; nothing is linked
  kPassRest,    // the rest of the run is passed over: the new node goes after it
};

// Walks the run of `key` in ContentList, node by node, asking `judge` about each, and links `node`
// for `entry` after the run (equal keys stay in arrival order). False when `judge` stopped it.
// `judge` may take the node it is asked about out of the list.
template <typename Judge>
bool LinkAfterRun(Entry entry, EntryNode* node, std::uint32_t key, Judge judge) {
  if (ContentList.count == 0) {
    InsertFirst(ContentList, ContentIndex, entry, node, key);
    return true;
  }
  EntryNode* cur = FindStartNode(ContentIndex, key);
  while (cur != nullptr && ContentKey(cur->entry) < key) {
    cur = cur->next;
  }
  EntryNode* last = cur != nullptr ? cur->prev : ContentList.last;  // the node the new one follows
  std::size_t count = 0;
  bool judging = true;
  while (cur != nullptr && ContentKey(cur->entry) == key) {
    EntryNode* next = cur->next;
    const AlongRun step = judging ? judge(cur) : AlongRun::kNext;
    if (step == AlongRun::kStop) {
      return false;
    }
    if (cur->entry.Bytes != nullptr) {  // still linked
      last = cur;
      ++count;
    }
    if (step == AlongRun::kPassRest) {
      judging = false;
      if (EntryNode* tail = RunTail(key)) {
        last = tail;
        break;
      }
    }
    cur = next;
  }
  if (judging || cur == nullptr || ContentKey(cur->entry) != key) {
    WalkedRun(key, last, count);
  }
  if (ContentList.count == 0) {
    InsertFirst(ContentList, ContentIndex, entry, node, key);  // the run's only nodes were taken out
  } else if (last == nullptr) {
    InsertBeforeIndexed(ContentList, ContentIndex, ContentList.first, entry, node, key);
  } else if (last->next == nullptr) {
    AppendIndexed(ContentList, ContentIndex, entry, node, key);
  } else {
    InsertBeforeIndexed(ContentList, ContentIndex, last->next, entry, node, key);
  }
  LinkedAtRunEnd(key, node);
  return true;
}

// Links a node for `entry` where a new entry with its key goes: after every equal key, with no
// duplicate search on the way.
void LinkByContent(Entry entry, EntryNode* node) {
  (void)LinkAfterRun(entry, node, ContentKey(entry), [](EntryNode*) { return AlongRun::kPassRest; });
}

// Takes a linked ContentList node out; it no longer holds its entry.
void UnlinkContent(EntryNode* node, std::uint32_t key) {
  UnlinkIndexed(ContentList, ContentIndex, node, key, ContentKey);
  UnlinkedFromRun(key, node);
}

// Links a new entry into PathList at its commit. Its path is new: any entry with its PathCRC is
// another path (or a removed one), and the new entry goes after it.
void LinkByPath(Entry entry, EntryNode* node) {
  (void)LookupWithInsertion(PathList, PathIndex, entry, node, PathKey(entry), PathKey,
                            [](EntryNode*) { return OnEqualKey::kContinue; });
}

// A modified entry gets the checksums of its content as it is now, and its ContentList node moves
// to where that content belongs, so that every lookup still meets it. Content that did not change
// keeps its place: of two equal files the one known first stays first.
void RefreshContent(Entry entry, const EntryNode* pathNode, const ContentChecksums& sums) {
  const std::uint32_t oldKey = Get(entry, Field::CRC32);
  EntryNode* node = ContentNodeOf(entry, pathNode);
  Set(entry, Field::CRC32, sums.crc);
  StoreDigest(entry, sums.digest);
  if (node != nullptr && sums.crc == oldKey) {
    return;
  }
  if (node != nullptr) {
    UnlinkContent(node, oldKey);
  } else {
    node = SpareContentNodeOf(entry, pathNode);
    if (node == nullptr) {
      return;  // no memory: the entry stays in PathList only
    }
  }
  LinkByContent(entry, node);
}

// One new entry's search among the known entries of its key, and what it has learnt so far.
struct Search {
  Entry entry;
  int directory;
  const char* bareName;
  HoldFor purpose;
  HeldName fresh;                  // the new file, held at the first candidate
  Held freshHeld = Held::kUnknown;
  bool freshLooked = false;
  bool found = false;       // a duplicate was reported: later equal entries are passed over
  bool leadsHere = false;   // a known entry of this content leads to the new file's own entry
};

bool HoldFresh(Search& search) {
  if (!search.freshLooked) {
    search.freshLooked = true;
    search.freshHeld = HoldName(search.directory, search.bareName, search.fresh, search.purpose);
  }
  return search.freshHeld == Held::kFile;
}

// Whether a known entry of the new entry's content, from `node` on, leads to the new file's own
// entry: deleting that name would leave the known entry's path leading nowhere.
bool LaterEntryLeadsHere(const EntryNode* node, const Search& search) {
  const Entry entry = search.entry;
  for (; node != nullptr && ContentKey(node->entry) == ContentKey(entry); node = node->next) {
    HeldName held;
    if (SameRecordedContent(node->entry, entry) &&
        HoldPath(FileNameOf(node->entry), held, HoldFor::kTelling) == Held::kFile &&
        SameFile(search.fresh.own, held.target)) {
      return true;
    }
  }
  return false;
}

void ReportDupe(const Search& search, Entry known, const char* tail) {
  ++DupeCount;
  if (!Quiet) {
    std::printf("'%s' IS a DUPE with '%s'%s\n", FileNameOf(search.entry), FileNameOf(known), tail);
  }
}

// The duplicate test against one candidate of equal key. A gone candidate is reported, marked and
// taken out of ContentList; a known file that is the new file itself, that changed since it was
// recorded, or is one of this run's databases is passed over, as is one that cannot be held (a
// file with no name left among them); any other is a copy: reported, and with DeleteNewDupes
// deleted. kStop only after a deletion.
AlongRun JudgeCandidate(Search& search, EntryNode* candidate) {
  const Entry entry = search.entry;
  const Entry known = candidate->entry;
  if (search.found) {
    return AlongRun::kPassRest;
  }
  if (!SameRecordedContent(known, entry)) {
    return AlongRun::kNext;
  }
  HeldName kept;
  switch (HoldPath(FileNameOf(known), kept, search.purpose)) {
    case Held::kFile:
      break;
    case Held::kGone:
      std::printf("'%s' is gone - DELETING OUT OF DB\n", FileNameOf(known));  // even when quiet
      Set(known, Field::NameLength, 0);
      UnlinkContent(candidate, ContentKey(known));
      return AlongRun::kNext;
    case Held::kUnknown:
      return AlongRun::kNext;  // nothing can be said of it: left as it is
  }
  if (!HoldFresh(search)) {
    return AlongRun::kNext;
  }
  search.leadsHere = search.leadsHere || SameFile(search.fresh.own, kept.target);
  const struct stat& keptFile = kept.target.status;
  if (SameFile(kept.target, search.fresh.target) || IsRunDatabaseFile(keptFile) ||
      !RecordedStatusHolds(known, keptFile)) {
    return AlongRun::kNext;
  }
  if (!DeleteNewDupes) {
    ReportDupe(search, known, "");
    search.found = true;
    return AlongRun::kPassRest;
  }
  if (search.leadsHere || LaterEntryLeadsHere(candidate->next, search)) {
    ReportDupe(search, known, " - UNABLE TO DELETE");  // never the name a known entry leads to
    search.found = true;
    return AlongRun::kPassRest;
  }
  if (!SameBytes(kept, search.fresh)) {
    return AlongRun::kNext;  // not the same bytes: no duplicate of this one
  }
  switch (DeleteDuplicate(kept, FileNameOf(known), search.fresh, FileNameOf(entry))) {
    case Deletion::kDeleted:
      ReportDupe(search, known, " - DELETED");
      NoteNameTakenFrom(known, kept, search.fresh);
      return AlongRun::kStop;
    case Deletion::kKept:
      return AlongRun::kNext;  // no longer what was compared: kept, not counted
    case Deletion::kFailed:
      break;
  }
  ReportDupe(search, known, " - UNABLE TO DELETE");
  search.found = true;  // still there: it joins ContentList like a kept duplicate
  return AlongRun::kPassRest;
}

}  // namespace

void NoteNameTakenFrom(Entry kept, const HeldName& keptName, const HeldName& duplicate) {
  struct stat now {};
  const struct stat& was = keptName.target.status;
  if (SameInode(was, duplicate.target.status) && keptName.file.Valid() && fstat(keptName.file.Get(), &now) == 0 &&
      SameInode(now, was) && SameSizeAndWriteTime(now, was) && now.st_ctime != was.st_ctime &&
      Get(kept, Field::CreationTime) == static_cast<std::int64_t>(was.st_ctime)) {
    Set(kept, Field::CreationTime, static_cast<std::int64_t>(now.st_ctime));
  }
}

namespace {

// The walk's decision for a known file, made again from its status as it is now.
Reconciled Redecide(const WalkedFile& walked, const struct stat& now) {
  if (walked.outcome == Reconciled::kNew) {
    return Reconciled::kNew;
  }
  return SameStatusBlock(walked.entry, StatusOf(now), walked.nameLength) ? Reconciled::kUnchanged
                                                                          : Reconciled::kModified;
}

}  // namespace

void MatchContent(Entry entry, EntryNode* pathNode, int directory, const char* bareName, const struct stat& status) {
  EntryNode* node = SpareContentNodeOf(entry, pathNode);
  const std::uint32_t key = Get(entry, Field::CRC32);
  if (key == 0 || IsRunDatabaseFile(status)) {
    LinkByContent(entry, node);  // recorded, never judged
    LinkByPath(entry, pathNode);
    return;
  }
  Search search{entry, directory, bareName, DeleteNewDupes ? HoldFor::kReading : HoldFor::kTelling, {}};
  // Stops early only at a duplicate that was deleted; its nodes then stay unused.
  if (LinkAfterRun(entry, node, key, [&](EntryNode* candidate) { return JudgeCandidate(search, candidate); })) {
    LinkByPath(entry, pathNode);
  }
}

void CommitFile(const WalkedFile& walked, HashedContent& hashed, int directory, const char* bareName) {
  ReportProgressIfAsked(FileNameOf(walked.entry));
  struct stat now = walked.seen;
  Reconciled outcome = walked.outcome;
  if (DeletionCount.load() != walked.deletionsSeen) {
    if (fstatat(directory, bareName, &now, 0) != 0 || !S_ISREG(now.st_mode)) {
      return;  // it went with a deletion of this run: passed over
    }
    if (!SameLook(now, walked.seen)) {  // a deletion moved its status: decided again on the new one
      outcome = Redecide(walked, now);
    }
    // The content was taken after the status, maybe in the middle of a deletion (by a helper): it
    // counts only if it is of the file that stands now.
    if (outcome != Reconciled::kUnchanged &&
        !(hashed.opened && SameInode(hashed.file, now) && SameSizeAndWriteTime(hashed.file, now))) {
      hashed = HashNow(directory, bareName, now);
    }
  }
  const Entry entry = walked.entry;
  if (outcome != Reconciled::kNew && Removed(entry)) {
    return;  // found gone by an earlier commit: the next run meets it as new
  }
  if (outcome != Reconciled::kNew) {
    MarkMet(walked.pathNode);
  }
  if (hashed.opened && outcome != Reconciled::kUnchanged) {
    TotalBytes += hashed.size;
    CountFileHashed();
  }
  switch (outcome) {
    case Reconciled::kUnchanged:
      return;
    case Reconciled::kModified:
      if (!Quiet) {
        std::printf("'%s' got modified - updating db entry - no scan for dupe in list done!\n", FileNameOf(entry));
      }
      if (hashed.complete) {  // else it keeps its entry as it was, and the next run tries again
        WriteStatus(entry, StatusOf(now), walked.nameLength);
        RefreshContent(entry, walked.pathNode, hashed.sums);
      }
      return;
    case Reconciled::kNew:
      if (!hashed.complete) {
        return;  // not recorded: the next run meets it as new and tries again
      }
      WriteStatus(entry, StatusOf(now), walked.nameLength);
      Set(entry, Field::CRC32, hashed.sums.crc);
      StoreDigest(entry, hashed.sums.digest);
      MatchContent(entry, walked.pathNode, directory, bareName, now);
      return;
  }
}
