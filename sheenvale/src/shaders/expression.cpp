/*
 * Computes a number from a postfix expression with tokens split by spaces: operands go on a stack
 * and an operator takes its values from the top. A name with a width or height suffix is read from
 * the size map, and counts as 0 when the map lacks it. With LUMA 1920 wide and OUTPUT 3840 wide,
 * "OUTPUT.w LUMA.w / 1.2 >" becomes 2 > 1.2 and ends as 1.
 */
#include "sheenvale/shaders/expression.hpp"

#include <vector>

#include "keel/core/num.hpp"

namespace sheenvale {
namespace {

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// An empty stack gives 0, so a short expression still yields a number: "5 -" is 0 - 5.
double pop(std::vector<double>& stack) {
  if (stack.empty()) return 0;
  double v = stack.back();
  stack.pop_back();
  return v;
}

double apply(std::string_view op, double a, double b) {
  if (op == "+") return a + b;
  if (op == "-") return a - b;
  if (op == "*") return a * b;
  if (op == "/") return b == 0 ? 0 : a / b;
  if (op == ">") return a > b ? 1 : 0;
  if (op == "<") return a < b ? 1 : 0;
  if (op == "=") return a == b ? 1 : 0;
  return 0;
}

}  // namespace

double evaluate(std::string_view expression, const SizeMap& sizes) {
  std::vector<double> stack;
  std::size_t at = 0;
  while (at <= expression.size()) {
    std::size_t space = expression.find(' ', at);
    if (space == std::string_view::npos) space = expression.size();
    std::string_view token = expression.substr(at, space - at);
    at = space + 1;
    if (token.empty()) continue;
    if (auto number = keel::core::num::parse_f64(token)) {
      stack.push_back(*number);
    } else if (ends_with(token, ".w") || ends_with(token, ".h") || ends_with(token, ".width") ||
               ends_with(token, ".height")) {
      std::size_t dot = token.find('.');
      auto it = sizes.find(token.substr(0, dot));
      bool width = token.substr(dot + 1).front() == 'w';
      double value = 0;
      if (it != sizes.end()) value = width ? it->second.width : it->second.height;
      stack.push_back(value);
    } else if (token == "!") {
      stack.push_back(pop(stack) == 0 ? 1 : 0);
    } else {
      // The right operand was pushed last and comes off first; swapped, "6 2 /" would give 2 / 6.
      double b = pop(stack);
      double a = pop(stack);
      stack.push_back(apply(token, a, b));
    }
  }
  return stack.empty() ? 0 : stack.back();
}

}  // namespace sheenvale
