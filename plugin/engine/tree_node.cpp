/*
 * Keeps an ordered tree in which a node owns its children through shared pointers and points back
 * at its parent through a raw one. The methods that add or remove children change the list and the
 * parent link together, but adding a child does not take it out of a former parent's list, so a
 * move starts with removeFromParent(). Sorting and comparing go through the payloads' compare(),
 * while searches go by pointer identity.
 */
#include "plugin/engine/tree_node.h"

#include <cstdio>

int TreeNodeData::compare(const TreeNodeData&) const { return -1; }

std::string TreeNodeData::description() const { return "TreeNodeData"; }

TreeNode::Ptr TreeNode::treeNodeWithData(std::shared_ptr<TreeNodeData> data) {
    return std::make_shared<TreeNode>(std::move(data));
}

TreeNode::TreeNode(std::shared_ptr<TreeNodeData> data, TreeNode* parent, List children)
    : nodeParent_(parent), nodeData_(std::move(data)), nodeChildren_(std::move(children)) {}

void TreeNode::appendChild(const Ptr& child) {
    if (!child) return;
    child->setNodeParent(this);
    nodeChildren_.push_back(child);
}

void TreeNode::insertChild(const Ptr& child, size_t index) {
    if (!child) return;
    if (index > nodeChildren_.size()) index = nodeChildren_.size();
    child->setNodeParent(this);
    nodeChildren_.insert(nodeChildren_.begin() + static_cast<std::ptrdiff_t>(index), child);
}

void TreeNode::insertChildren(const List& children, size_t index) {
    if (index > nodeChildren_.size()) index = nodeChildren_.size();
    for (const auto& c : children) {
        // A skipped null does not advance index, so the nodes stay next to each other: {a, null,
        // b} put at 1 into {x, y} gives {x, a, b, y}.
        if (!c) continue;
        c->setNodeParent(this);
        nodeChildren_.insert(nodeChildren_.begin() + static_cast<std::ptrdiff_t>(index++), c);
    }
}

void TreeNode::removeChild(const TreeNode* child) {
    size_t i = indexOfChild(child);
    if (i == kNotFound) return;
    Ptr keep = nodeChildren_[i];  // the child may be held only by this list
    keep->setNodeParent(nullptr);
    nodeChildren_.erase(nodeChildren_.begin() + static_cast<std::ptrdiff_t>(i));
}

void TreeNode::_removeChildrenIdenticalTo(const List& children) {
    // The list passed in must not be this node's own nodeChildren_, since the erase would pull
    // entries from under the loop; children() hands out a copy.
    for (const auto& c : children) {
        if (!c) continue;
        c->setNodeParent(nullptr);
        std::erase_if(nodeChildren_, [&](const Ptr& p) { return p.get() == c.get(); });
    }
}

void TreeNode::removeChildren() {
    for (const auto& c : nodeChildren_) c->setNodeParent(nullptr);
    nodeChildren_.clear();
}

void TreeNode::removeFromParent() {
    // If the parent's list held the last owner, this node is gone when removeChild() returns, so
    // nothing may touch a member after the call.
    if (nodeParent_) nodeParent_->removeChild(this);
}

size_t TreeNode::indexOfChild(const TreeNode* child) const {
    // Nodes are equal only to themselves.
    return indexOfChildIdenticalTo(child);
}

size_t TreeNode::indexOfChildIdenticalTo(const TreeNode* child) const {
    for (size_t i = 0; i < nodeChildren_.size(); ++i)
        if (nodeChildren_[i].get() == child) return i;
    return kNotFound;
}

bool TreeNode::isDescendantOfNode(const TreeNode* node) const {
    // Bounded walk: a parent chain that loops (a node made its own ancestor) ends.
    size_t steps = 0;
    for (const TreeNode* n = this; n && steps < 1000000; n = n->nodeParent(), ++steps)
        if (n == node) return true;
    return false;
}

bool TreeNode::isDescendantOfNodeInArray(const List& nodes) const {
    for (const auto& n : nodes)
        if (isDescendantOfNode(n.get())) return true;
    return false;
}

namespace {
// A stable merge sort that stays within bounds whatever the comparison answers (the payload
// base answers -1 both ways, which no standard sort tolerates).
void mergeSort(TreeNode::List& v, TreeNode::List& tmp, size_t lo, size_t hi) {
    // Sorts [lo, hi), with tmp at least as long as v and the entries non-null. When compare()
    // answers -1 both ways, the second half of the test below fails and the left entry is taken,
    // so such nodes keep their order.
    if (hi - lo < 2) return;
    size_t mid = lo + (hi - lo) / 2;
    mergeSort(v, tmp, lo, mid);
    mergeSort(v, tmp, mid, hi);
    size_t i = lo, j = mid, k = lo;
    while (i < mid && j < hi) {
        // Take from the right only when it orders strictly before the left.
        if (v[j]->compare(*v[i]) < 0 && v[i]->compare(*v[j]) > 0)
            tmp[k++] = v[j++];
        else
            tmp[k++] = v[i++];
    }
    while (i < mid) tmp[k++] = v[i++];
    while (j < hi) tmp[k++] = v[j++];
    for (size_t x = lo; x < hi; ++x) v[x] = tmp[x];
}
}  // namespace

void TreeNode::recursiveSortChildren() {
    TreeNode::List tmp(nodeChildren_.size());
    mergeSort(nodeChildren_, tmp, 0, nodeChildren_.size());
    for (const auto& c : nodeChildren_) c->recursiveSortChildren();
}

int TreeNode::compare(const TreeNode& other) const {
    if (!nodeData_ || !other.nodeData_) return -1;
    return nodeData_->compare(*other.nodeData_);
}

std::string TreeNode::description() const {
    return "{" + (nodeData_ ? nodeData_->description() : std::string("(null)")) + "}";
}

// With A above B above C, the input {C, B, A} climbs from C through B to A and gives {A}. For {C,
// A} the climb stops at C, as its parent B is not listed, giving {C, A}; the order {A, C} gives
// {A}, since C then descends from a node already in the result.
TreeNode::List TreeNode::minimumNodeCoverFromNodesInArray(const List& nodes) {
    List work = nodes;
    List result;
    auto removeIdentical = [&](const TreeNode* n) {
        std::erase_if(work, [&](const Ptr& p) { return p.get() == n; });
    };
    auto findInWork = [&](const TreeNode* n) -> Ptr {
        for (const auto& p : work)
            if (p.get() == n) return p;
        return nullptr;
    };
    while (!work.empty()) {
        Ptr node = work.front();
        work.erase(work.begin());
        while (node && node->nodeParent()) {
            Ptr parent = findInWork(node->nodeParent());
            if (!parent) break;
            removeIdentical(node.get());
            node = parent;
        }
        if (!node->isDescendantOfNodeInArray(result)) result.push_back(node);
        // A node reached by climbing is still in work, as findInWork() only looks, and duplicates
        // of it may be there too.
        removeIdentical(node.get());
    }
    return result;
}

std::string percentEscape(const std::string& text, std::string_view keep) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     (c != 0 && keep.find(static_cast<char>(c)) != std::string_view::npos);
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// Text that is already escaped is escaped again, since "%" is not kept: "%20" becomes "%2520".
std::string urlEncode(const std::string& text) { return percentEscape(text, "-._~!*'();:@&=$,/?"); }
