#pragma once
// The shell's state registry: at most one value of each type for the life of the process; the
// first registration of a type wins. Safe from any thread.
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace tvx::shell {

class StateRegistry {
 public:
  // Keeps `value` unless a value of this type is registered already; true when it was kept.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard l(mutex_);
    return values_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // The registered value of this type, or none.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard l(mutex_);
    const auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace tvx::shell
