// Pieces of the question-to-SOQL builder, exposed for tests.
#pragma once

#include <string>
#include <string_view>

namespace crm {

// A SOQL string literal: quotes around, "\" and "'" escaped with "\".
std::string soql_literal(std::string_view value);

}  // namespace crm
