// scope.cpp -- the count of active kelim_scope objects.
#include "support/scope.h"

namespace {

int active_scopes = 0;

}  // namespace

kelim_scope::kelim_scope() { ++active_scopes; }
kelim_scope::~kelim_scope() { --active_scopes; }

bool kelim_scope_active() { return active_scopes > 0; }
