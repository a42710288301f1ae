#pragma once

#include <stdexcept>
#include <string>

#include "tree/kdtree.h"

namespace bench {

/// A tree kind as the benchmarks name it: an algorithm (NOTREE, QUADRATIC, LOGSQUARED, LOG),
/// then ":tight" for a tight tree, then optionally ":<cost>" for its traversal cost
/// ("LOG:tight:64"); without a cost the tree takes its own.
struct TreeKind {
    kdtree::Algorithm algorithm;
    kdtree::TreeOptions options;
};

inline TreeKind parseTreeKind(const std::string& text) {
    const std::size_t colon = text.find(':');
    const std::string name = text.substr(0, colon);
    TreeKind kind{};
    if (name == "NOTREE") {
        kind.algorithm = kdtree::Algorithm::NOTREE;
    } else if (name == "QUADRATIC") {
        kind.algorithm = kdtree::Algorithm::QUADRATIC;
    } else if (name == "LOGSQUARED") {
        kind.algorithm = kdtree::Algorithm::LOGSQUARED;
    } else if (name == "LOG") {
        kind.algorithm = kdtree::Algorithm::LOG;
    } else {
        throw std::invalid_argument("unknown algorithm " + name);
    }
    if (colon == std::string::npos) return kind;
    const std::string rest = text.substr(colon + 1);
    if (rest.rfind("tight", 0) != 0 || (rest.size() > 5 && rest[5] != ':')) {
        throw std::invalid_argument("unknown tree kind " + text);
    }
    kind.options.tight = true;
    if (rest.size() > 6) kind.options.traversalCost = std::stod(rest.substr(6));
    return kind;
}

}  // namespace bench
