// The settings an operator may change through the environment: one table row each, which says
// how the variable's text sets the configuration and how the value in force is shown. Start-up
// reads them, names the variables with our prefix that nobody reads, and logs every value in
// force on its second line.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "main/app.hpp"

namespace qs::app {

struct Setting {
  std::string_view name;
  // Sets the configuration from the variable's text; false when the text does not parse.
  std::function<bool(Config&, std::string_view)> set;
  // The value in force, as the variable would give it.
  std::function<std::string(const Config&)> show;
  // What a bad value's log line says is expected.
  std::string_view expected = "a whole number is expected; 0 turns the limit off";
};

// A whole number stored in the field that field(config) names; it must fit the field.
template <class Field>
Setting countSetting(std::string_view name, Field field);
// Whole seconds, stored in a std::chrono::milliseconds field.
template <class Field>
Setting secondsSetting(std::string_view name, Field field);

// Every setting, in the order the start-up line shows them.
const std::vector<Setting>& settings();

// Reads the environment through env (empty: unset). Every setting that is set is applied; the
// first one that does not parse gives the log line that ends start-up.
std::optional<std::string> readSettings(Config& config,
                                        const std::function<std::string(std::string_view)>& env);

// "NAME=value" of every setting in force, two blanks apart.
std::string describeSettings(const Config& config);

// For each variable of environ-style vars that carries our prefix and is read by nobody, the
// log line that names it (with the nearest known name when one is close).
std::vector<std::string> unknownVariables(char** vars);

// ---- Row makers ----

namespace detail {
bool parseWhole(std::string_view text, unsigned long long& out);
}

template <class Field>
Setting countSetting(std::string_view name, Field field) {
  return Setting{
      name,
      [field](Config& c, std::string_view text) {
        unsigned long long v = 0;
        auto& target = field(c);
        using T = std::remove_reference_t<decltype(target)>;
        if (!detail::parseWhole(text, v) || v > static_cast<unsigned long long>(T(~T(0))))
          return false;
        target = static_cast<T>(v);
        return true;
      },
      [field](const Config& c) { return std::to_string(field(const_cast<Config&>(c))); }};
}

template <class Field>
Setting secondsSetting(std::string_view name, Field field) {
  return Setting{name,
                 [field](Config& c, std::string_view text) {
                   unsigned long long v = 0;
                   // A day in seconds is far below this bound; the product below cannot overflow.
                   if (!detail::parseWhole(text, v) || v > 0xFFFFFFFFull) return false;
                   field(c) = std::chrono::milliseconds(static_cast<long long>(v) * 1000);
                   return true;
                 },
                 [field](const Config& c) {
                   const auto ms = field(const_cast<Config&>(c)).count();
                   return ms % 1000 == 0 ? std::to_string(ms / 1000) : std::to_string(ms) + "ms";
                 }};
}

}  // namespace qs::app
