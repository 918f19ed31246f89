#pragma once
// QuorvanticRuleNode: a tree node of the rules editor whose payload is a group
// (QuorvanticNodeData) or a rule (QuorvanticRuleNodeData and below), with the factory
// operations the editor uses.

#include <memory>
#include <string>

#include "plugin/engine/plist_value.h"
#include "plugin/engine/rules.h"
#include "plugin/engine/tree_node.h"

class QuorvanticRuleNode : public TreeNode {
public:
    using Ptr = std::shared_ptr<QuorvanticRuleNode>;
    using TreeNode::TreeNode;

    static Ptr treeNodeWithData(std::shared_ptr<TreeNodeData> data);
    // Null when the dictionary or type yields no rule.
    static Ptr ruleNodeWithDictionary(const qv::PlistDict& dict);
    static Ptr ruleNodeWithRule(const std::string& text, const std::string& type);
    static Ptr groupNodeWithName(const std::string& name);

    // The payload is exactly a group (a rule payload, being a subclass, is not).
    bool isGroup() const;
    // The payload as a rule, or null for a group.
    QuorvanticRule rule() const { return std::dynamic_pointer_cast<QuorvanticRuleNodeData>(nodeData_); }
};
