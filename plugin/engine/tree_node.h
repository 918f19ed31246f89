#pragma once
// A small general tree for the rules editor: nodes with a payload (owned), a parent back
// link (not owned) and an ordered list of children (owned), plus the small list and string
// helpers the plug-in uses. Nodes are always held by std::shared_ptr.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Payload base. compare() answers -1 (ordered before) for any argument.
class TreeNodeData {
public:
    virtual ~TreeNodeData() = default;
    virtual int compare(const TreeNodeData& other) const;
    virtual std::string description() const;
};

class TreeNode : public std::enable_shared_from_this<TreeNode> {
public:
    using Ptr = std::shared_ptr<TreeNode>;
    using List = std::vector<Ptr>;
    static constexpr size_t kNotFound = static_cast<size_t>(-1);

    // A node with that payload, no parent, no children.
    static Ptr treeNodeWithData(std::shared_ptr<TreeNodeData> data);

    // Stores the payload, the parent (not owned) and a copy of the children list; the
    // children's parent links are not set.
    TreeNode(std::shared_ptr<TreeNodeData> data, TreeNode* parent = nullptr, List children = {});
    virtual ~TreeNode() = default;

    const std::shared_ptr<TreeNodeData>& nodeData() const { return nodeData_; }
    void setNodeData(std::shared_ptr<TreeNodeData> data) { nodeData_ = std::move(data); }
    TreeNode* nodeParent() const { return nodeParent_; }
    void setNodeParent(TreeNode* parent) { nodeParent_ = parent; }

    void appendChild(const Ptr& child);
    void insertChild(const Ptr& child, size_t index);
    void insertChildren(const List& children, size_t index);
    // Removes the first child equal to (the same node as) child; nothing when not a child.
    void removeChild(const TreeNode* child);
    void _removeChildrenIdenticalTo(const List& children);
    void removeChildren();
    void removeFromParent();

    size_t indexOfChild(const TreeNode* child) const;
    size_t indexOfChildIdenticalTo(const TreeNode* child) const;
    size_t numberOfChildren() const { return nodeChildren_.size(); }
    const Ptr& childAtIndex(size_t index) const { return nodeChildren_.at(index); }
    List children() const { return nodeChildren_; }
    const Ptr& firstChild() const { return nodeChildren_.at(0); }  // must not be empty
    Ptr lastChild() const { return nodeChildren_.empty() ? nullptr : nodeChildren_.back(); }
    bool isLeafNode() const { return nodeChildren_.empty(); }

    // This node or an ancestor through the parent links is node (a node descends from itself).
    bool isDescendantOfNode(const TreeNode* node) const;
    bool isDescendantOfNodeInArray(const List& nodes) const;

    // Sorts the children by their payloads' compare(), then each child's children.
    void recursiveSortChildren();
    // This payload compared with the other node's payload.
    int compare(const TreeNode& other) const;
    // "{<payload description>}".
    std::string description() const;

    // The listed nodes that are not below another listed node (only unbroken chains of
    // listed ancestors are climbed; the result depends on the input order).
    static List minimumNodeCoverFromNodesInArray(const List& nodes);

protected:
    TreeNode* nodeParent_ = nullptr;
    std::shared_ptr<TreeNodeData> nodeData_;
    List nodeChildren_;
};

// ---- list and string helpers --------------------------------------------------------
template <class T>
bool containsObjectIdenticalTo(const std::vector<std::shared_ptr<T>>& list, const T* object) {
    return std::any_of(list.begin(), list.end(), [object](const auto& p) { return p.get() == object; });
}

// Inserts objects one by one at index, index + 1, ... so they keep their order.
template <class T>
void insertObjectsFromArray(std::vector<T>& list, const std::vector<T>& objects, size_t index) {
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(index), objects.begin(), objects.end());
}

// The text with every byte that is neither an ASCII letter or digit nor in keep percent-escaped
// (%XX, upper-case hex).
std::string percentEscape(const std::string& text, std::string_view keep);

// The text with every character that may not appear in a URL, and also "%", "+" and "#",
// percent-escaped as UTF-8 bytes.
std::string urlEncode(const std::string& text);
