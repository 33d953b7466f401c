// Releasing a string list that the parser stored: the caller owns its nodes and texts.
#pragma once

#include "config_parser.h"

#include <cstdlib>

namespace vorlan_test {

inline void freeList(vorlan::StringListNode* node) {
    while (node != nullptr) {
        vorlan::StringListNode* next = node->next;
        std::free(node->text);
        std::free(node);
        node = next;
    }
}

} // namespace vorlan_test
