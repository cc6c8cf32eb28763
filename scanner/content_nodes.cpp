/*
 * Finds and maintains ContentList nodes so that locating an entry's node, and appending after a
 * long run of one key, stay cheap. An entry made in this run lies in a block whose second node is
 * its ContentList node, found by address. A loaded entry is found by a bounded walk along its
 * key's run or, once kLongRun equal keys are passed, through a table built once from ContentList.
 * Run tails are recorded by WalkedRun and kept current by LinkedAtRunEnd and UnlinkedFromRun, all
 * in one function-local state that ClearContentNodes resets.
 */
#include "scanner/content_nodes.h"

#include <algorithm>
#include <span>
#include <unordered_map>
#include <vector>

#include "scanner/arena.h"
#include "scanner/load_save.h"
#include "scanner/run_state.h"

namespace {

// Runs shorter than this are walked; longer ones are indexed.
constexpr std::size_t kLongRun = 32;

// ofLoaded slots stay null for loaded entries that were not linked into ContentList when the table
// was built.
struct ContentNodes {
  std::unordered_map<std::uint32_t, EntryNode*> runTails;  // only of long runs
  std::vector<EntryNode*> ofLoaded;  // by a loaded entry's place in PathTable; built when needed
  bool ofLoadedBuilt = false;
};
ContentNodes& Nodes() {
  static ContentNodes nodes;
  return nodes;
}

// The place of a loaded entry's node in the loaded PathList block, or -1 for an entry of this run.
std::ptrdiff_t LoadedPlace(const EntryNode* pathNode) {
  const std::span<const EntryNode> loaded = LoadedPathNodes();
  const std::less<const EntryNode*> before;
  // std::less gives a total order on pointers, so testing a node from any allocation against the
  // loaded block is well defined; the block's end is excluded.
  if (loaded.empty() || before(pathNode, loaded.data()) || !before(pathNode, loaded.data() + loaded.size())) {
    return -1;
  }
  return pathNode - loaded.data();
}

// Loaded records lie in the image in PathTable order, so an entry's place is found by its address.
std::ptrdiff_t PlaceOfLoadedEntry(Entry entry) {
  const std::span<const EntryNode> loaded = LoadedPathNodes();
  // Binary search by record address: loaded records rise with their place, so the address of an
  // entry made in this run matches no node and gives -1.
  const auto at = std::lower_bound(loaded.begin(), loaded.end(), entry.Bytes, [](const EntryNode& n, std::byte* bytes) {
    return std::less<const std::byte*>()(n.entry.Bytes, bytes);
  });
  return at != loaded.end() && at->entry.Bytes == entry.Bytes ? at - loaded.begin() : -1;
}

void BuildOfLoaded(ContentNodes& nodes) {
  nodes.ofLoaded.assign(LoadedPathNodes().size(), nullptr);
  for (EntryNode* node = ContentList.first; node != nullptr; node = node->next) {
    const std::ptrdiff_t place = PlaceOfLoadedEntry(node->entry);
    if (place >= 0) {
      nodes.ofLoaded[static_cast<std::size_t>(place)] = node;
    }
  }
  nodes.ofLoadedBuilt = true;
}

// The node linking a loaded entry: along its key's run while that is short, else from the table.
EntryNode* LoadedContentNode(Entry entry, std::size_t place) {
  ContentNodes& nodes = Nodes();
  if (!nodes.ofLoadedBuilt && ContentList.count != 0) {
    const std::uint32_t key = ContentKey(entry);
    std::size_t seen = 0;
    for (EntryNode* cur = FindStartNode(ContentIndex, key); cur != nullptr && ContentKey(cur->entry) <= key;
         cur = cur->next) {
      if (cur->entry.Bytes == entry.Bytes) {
        return cur;
      }
      // Keys ascend along ContentList, so the walk stops once past `key`. Only nodes of this key
      // are counted, and meeting the 32nd without finding the entry gives up the walk for the
      // table.
      if (ContentKey(cur->entry) == key && ++seen == kLongRun) {
        break;
      }
    }
    // Fewer than kLongRun equal keys means the walk reached the run's end without meeting the
    // entry, so it is not linked.
    if (seen < kLongRun) {
      return nullptr;  // the whole run was walked
    }
  }
  if (!nodes.ofLoadedBuilt) {
    BuildOfLoaded(nodes);
  }
  EntryNode* node = nodes.ofLoaded[place];
  // The slot may hold a node whose entry was unlinked and cleared since, so the entry is compared
  // again.
  return node != nullptr && node->entry.Bytes == entry.Bytes ? node : nullptr;
}

}  // namespace

std::size_t NewEntryBlockSize(std::uint16_t nameLength) { return 2 * sizeof(EntryNode) + RecordSize(nameLength); }
EntryNode* PathNodeOfBlock(std::byte* block) { return reinterpret_cast<EntryNode*>(block); }
// The record follows both nodes, so the ContentList node lies just before it, as ContentNodeOf and
// SpareContentNodeOf rely on.
Entry EntryOfBlock(std::byte* block) { return Entry{block + 2 * sizeof(EntryNode)}; }

EntryNode* ContentNodeOf(Entry entry, const EntryNode* pathNode) {
  const std::ptrdiff_t place = LoadedPlace(pathNode);
  if (place < 0) {
    EntryNode* own = reinterpret_cast<EntryNode*>(entry.Bytes - sizeof(EntryNode));
    // UnlinkedFromRun clears a node's entry, so an own node that no longer holds this entry is not
    // linked.
    return own->entry.Bytes == entry.Bytes ? own : nullptr;
  }
  return LoadedContentNode(entry, static_cast<std::size_t>(place));
}

EntryNode* SpareContentNodeOf(Entry entry, const EntryNode* pathNode) {
  const std::ptrdiff_t place = LoadedPlace(pathNode);
  if (place < 0) {
    return reinterpret_cast<EntryNode*>(entry.Bytes - sizeof(EntryNode));
  }
  ContentNodes& nodes = Nodes();
  auto* node = static_cast<EntryNode*>(RunAllocate(sizeof(EntryNode)));
  // Without a table yet, BuildOfLoaded later finds this node by walking ContentList once it is
  // linked.
  if (node != nullptr && nodes.ofLoadedBuilt) {
    nodes.ofLoaded[static_cast<std::size_t>(place)] = node;
  }
  return node;
}

EntryNode* RunTail(std::uint32_t key) {
  const ContentNodes& nodes = Nodes();
  const auto at = nodes.runTails.find(key);
  return at == nodes.runTails.end() ? nullptr : at->second;
}

void WalkedRun(std::uint32_t key, EntryNode* last, std::size_t count) {
  // Runs shorter than kLongRun are cheap to walk, so their tails are not kept.
  if (count >= kLongRun && last != nullptr) {
    Nodes().runTails[key] = last;
  }
}

void LinkedAtRunEnd(std::uint32_t key, EntryNode* node) {
  ContentNodes& nodes = Nodes();
  const auto at = nodes.runTails.find(key);
  if (at != nodes.runTails.end()) {
    at->second = node;
  }
}

void UnlinkedFromRun(std::uint32_t key, EntryNode* node) {
  ContentNodes& nodes = Nodes();
  const auto at = nodes.runTails.find(key);
  if (at != nodes.runTails.end() && at->second == node) {
    // The tail steps back to the previous node while that node has the same key; with none left,
    // the run is forgotten.
    EntryNode* before = node->prev;
    if (before != nullptr && ContentKey(before->entry) == key) {
      at->second = before;
    } else {
      nodes.runTails.erase(at);
    }
  }
  // Clearing the entry keeps the rule that a node holds an entry only while it links it.
  node->entry = Entry{};
}

void ClearContentNodes() { Nodes() = ContentNodes{}; }
