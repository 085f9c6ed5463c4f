#pragma once
// In-process filter engine that records every session, sublayer and filter, honours
// transactions and one sublayer per key among open sessions, and fails a chosen call.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/filter_engine.hpp"

namespace tvx::platform {

class FilterEngineModel final : public FilterEngine {
 public:
  struct SessionRecord {
    std::string name;
    bool dynamic = false;
    bool open = true;
    std::vector<SubLayer> sublayers;  // committed
    std::vector<Filter> filters;      // committed, in the order added
  };

  FilterEngineModel();
  ~FilterEngineModel() override;

  std::expected<std::unique_ptr<FilterSession>, FilterResult> open_session(std::string_view name,
                                                                           bool dynamic) override;
  std::expected<AppId, FilterResult> app_id_from_file_name(
      const std::filesystem::path& file) override;
  std::expected<std::uint64_t, FilterResult> interface_alias_to_luid(
      std::string_view alias) override;

  // The `nth` call from now on (1 = the next one) fails with `code` and changes nothing.
  void fail_call(std::size_t nth, FilterResult code);
  void add_interface(std::string alias, std::uint64_t luid);

  // Every session ever opened, in order; closed ones keep their record with open = false
  // and no objects.
  std::vector<SessionRecord> sessions() const;
  // Committed filters of the open sessions.
  std::vector<Filter> live_filters() const;
  // Names of the calls made so far ("open_session", "begin_transaction", "add_filter", ...).
  std::vector<std::string> calls() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tvx::platform
