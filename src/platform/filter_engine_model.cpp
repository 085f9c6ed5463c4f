/*
 * Keeps a whole filter platform in memory: opening a session appends a record, and the session
 * then edits that record through its index. Engine and sessions share one state behind one mutex.
 * Inside a transaction changes collect in the session and reach the record at the commit; outside
 * one they apply at once. Each platform call except closing a session first passes through
 * `enter`, which logs it and may make it fail.
 */
#include "platform/filter_engine_model.hpp"

#include <algorithm>
#include <optional>

namespace tvx::platform {

// The helpers here take no lock: callers hold `mutex` already, and it must not be locked again, as
// it is not recursive.
struct FilterEngineModel::State {
  mutable std::mutex mutex;
  std::vector<SessionRecord> sessions;
  std::vector<std::string> calls;
  std::map<std::string, std::uint64_t, std::less<>> interfaces;
  std::size_t countdown = 0;  // 0: no failure planned
  FilterResult fail_code = 0;
  std::uint64_t last_filter_id = 0;

  // Records the call; gives the planned failure code when this is the chosen call.
  FilterResult enter(std::string name) {
    calls.push_back(std::move(name));
    // One plan gives one failure. With a countdown of 2 the first call lowers it to 1 and
    // succeeds, the second reaches 0 and fails, and from then on 0 means no plan.
    if (countdown == 0 || --countdown != 0) return kFilterOk;
    return fail_code;
  }

  bool key_in_use(const Guid& key) const {
    return std::ranges::any_of(sessions, [&](const SessionRecord& s) {
      return s.open && std::ranges::any_of(s.sublayers, [&](const SubLayer& l) { return l.key == key; });
    });
  }
};

namespace {

class ModelSession final : public FilterSession {
 public:
  ModelSession(std::shared_ptr<FilterEngineModel::State> state, std::size_t index)
      : state_(std::move(state)), index_(index) {}

  // Closing is neither logged nor counted towards a planned failure. The record itself stays,
  // since erasing it would shift the indexes of later sessions. A session that is not dynamic
  // keeps its objects in the record, but `open` hides them from `live_filters` and `key_in_use`.
  ~ModelSession() override {
    std::lock_guard lock(state_->mutex);
    auto& rec = record();
    rec.open = false;
    if (rec.dynamic) {
      rec.sublayers.clear();
      rec.filters.clear();
    }
  }

  FilterResult begin_transaction() override {
    std::lock_guard lock(state_->mutex);
    // Logged and counted before the state check, so a refused call also uses up a step of the
    // countdown.
    if (auto r = state_->enter("begin_transaction")) return r;
    if (pending_) return kFilterTransactionInProgress;
    pending_.emplace();
    return kFilterOk;
  }

  FilterResult commit_transaction() override {
    std::lock_guard lock(state_->mutex);
    if (auto r = state_->enter("commit_transaction")) {
      pending_.reset();  // a failed commit leaves nothing of the transaction
      return r;
    }
    if (!pending_) return kFilterNoTransaction;
    auto& rec = record();
    // Additions before deletions, so a filter both added and deleted in this transaction ends up
    // gone.
    std::ranges::move(pending_->sublayers, std::back_inserter(rec.sublayers));
    std::ranges::move(pending_->filters, std::back_inserter(rec.filters));
    for (auto id : pending_->deleted) std::erase_if(rec.filters, [&](const Filter& f) { return f.id == id; });
    for (const auto& key : pending_->deleted_sublayers) drop_sublayer(rec, key);
    pending_.reset();
    return kFilterOk;
  }

  FilterResult abort_transaction() override {
    std::lock_guard lock(state_->mutex);
    // Unlike a failed commit, a planned failure here leaves the transaction open.
    if (auto r = state_->enter("abort_transaction")) return r;
    if (!pending_) return kFilterNoTransaction;
    pending_.reset();
    return kFilterOk;
  }

  FilterResult add_sublayer(const SubLayer& sublayer) override {
    std::lock_guard lock(state_->mutex);
    if (auto r = state_->enter("add_sublayer")) return r;
    bool pending_dup = pending_ && std::ranges::any_of(pending_->sublayers, [&](const SubLayer& l) {
                         return l.key == sublayer.key;
                       });
    // A sublayer deleted earlier in this transaction still counts as in use, so its key can be
    // added again only after the commit.
    if (pending_dup || state_->key_in_use(sublayer.key)) return kFilterAlreadyExists;
    // Outside a transaction a call takes effect at once.
    (pending_ ? pending_->sublayers : record().sublayers).push_back(sublayer);
    return kFilterOk;
  }

  FilterResult add_filter(const Filter& filter, std::uint64_t* id) override {
    std::lock_guard lock(state_->mutex);
    if (auto r = state_->enter("add_filter")) return r;
    // The sublayer may belong to another open session if it is committed there; a pending one is
    // known only to its own session.
    bool known = state_->key_in_use(filter.sublayer) ||
                 (pending_ && std::ranges::any_of(pending_->sublayers, [&](const SubLayer& l) {
                    return l.key == filter.sublayer;
                  }));
    if (!known) return kFilterNotFound;
    Filter added = filter;
    // Ids start at 1 and are shared by all sessions. An aborted transaction does not give its ids
    // back.
    added.id = ++state_->last_filter_id;
    if (id) *id = added.id;
    (pending_ ? pending_->filters : record().filters).push_back(std::move(added));
    return kFilterOk;
  }

  FilterResult delete_filter(std::uint64_t id) override {
    std::lock_guard lock(state_->mutex);
    if (auto r = state_->enter("delete_filter")) return r;
    auto has = [&](const std::vector<Filter>& v) { return std::ranges::any_of(v, [&](const Filter& f) { return f.id == id; }); };
    // Inside a transaction the filter stays until the commit, so deleting it twice succeeds;
    // outside one the second call gives kFilterNotFound.
    if (!has(record().filters) && !(pending_ && has(pending_->filters))) return kFilterNotFound;
    if (pending_) pending_->deleted.push_back(id);
    else std::erase_if(record().filters, [&](const Filter& f) { return f.id == id; });
    return kFilterOk;
  }

  FilterResult delete_sublayer(const Guid& key) override {
    std::lock_guard lock(state_->mutex);
    if (auto r = state_->enter("delete_sublayer")) return r;
    auto has = [&](const std::vector<SubLayer>& v) { return std::ranges::any_of(v, [&](const SubLayer& l) { return l.key == key; }); };
    if (!has(record().sublayers) && !(pending_ && has(pending_->sublayers))) return kFilterNotFound;
    if (pending_) pending_->deleted_sublayers.push_back(key);
    else drop_sublayer(record(), key);
    return kFilterOk;
  }

 private:
  FilterEngineModel::SessionRecord& record() { return state_->sessions[index_]; }

  static void drop_sublayer(FilterEngineModel::SessionRecord& rec, const Guid& key) {
    std::erase_if(rec.sublayers, [&](const SubLayer& l) { return l.key == key; });
    std::erase_if(rec.filters, [&](const Filter& f) { return f.sublayer == key; });
  }

  struct Pending {
    std::vector<SubLayer> sublayers;
    std::vector<Filter> filters;
    std::vector<std::uint64_t> deleted;
    std::vector<Guid> deleted_sublayers;
  };
  // Shared ownership keeps the state alive for a session that outlives its engine.
  std::shared_ptr<FilterEngineModel::State> state_;
  // An index and not a pointer, because opening another session can reallocate the vector.
  std::size_t index_;
  std::optional<Pending> pending_;
};

}  // namespace

FilterEngineModel::FilterEngineModel() : state_(std::make_shared<State>()) {}
FilterEngineModel::~FilterEngineModel() = default;

std::expected<std::unique_ptr<FilterSession>, FilterResult> FilterEngineModel::open_session(
    std::string_view name, bool dynamic) {
  std::lock_guard lock(state_->mutex);
  if (auto r = state_->enter("open_session")) return std::unexpected(r);
  state_->sessions.push_back({std::string(name), dynamic, true, {}, {}});
  return std::make_unique<ModelSession>(state_, state_->sessions.size() - 1);
}

std::expected<AppId, FilterResult> FilterEngineModel::app_id_from_file_name(
    const std::filesystem::path& file) {
  std::lock_guard lock(state_->mutex);
  if (auto r = state_->enter("app_id_from_file_name")) return std::unexpected(r);
  // The file is not looked up, so a path that does not exist gets an identifier too.
  return AppId{"app:" + file.string()};
}

std::expected<std::uint64_t, FilterResult> FilterEngineModel::interface_alias_to_luid(
    std::string_view alias) {
  std::lock_guard lock(state_->mutex);
  if (auto r = state_->enter("interface_alias_to_luid")) return std::unexpected(r);
  auto it = state_->interfaces.find(alias);
  if (it == state_->interfaces.end()) return std::unexpected(kFilterInvalidParameter);
  return it->second;
}

void FilterEngineModel::fail_call(std::size_t nth, FilterResult code) {
  std::lock_guard lock(state_->mutex);
  // Replaces an earlier plan; 0 cancels it.
  state_->countdown = nth;
  state_->fail_code = code;
}

void FilterEngineModel::add_interface(std::string alias, std::uint64_t luid) {
  std::lock_guard lock(state_->mutex);
  state_->interfaces[std::move(alias)] = luid;
}

std::vector<FilterEngineModel::SessionRecord> FilterEngineModel::sessions() const {
  std::lock_guard lock(state_->mutex);
  return state_->sessions;
}

std::vector<Filter> FilterEngineModel::live_filters() const {
  std::lock_guard lock(state_->mutex);
  std::vector<Filter> out;
  for (const auto& s : state_->sessions)
    if (s.open) out.insert(out.end(), s.filters.begin(), s.filters.end());
  return out;
}

std::vector<std::string> FilterEngineModel::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

}  // namespace tvx::platform
