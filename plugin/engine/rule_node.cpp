/*
 * Builds editor tree nodes around group or rule data and tells the two apart.
 */
#include "plugin/engine/rule_node.h"

#include <typeinfo>

QuorvanticRuleNode::Ptr QuorvanticRuleNode::treeNodeWithData(std::shared_ptr<TreeNodeData> data) {
    return std::make_shared<QuorvanticRuleNode>(std::move(data));
}

QuorvanticRuleNode::Ptr QuorvanticRuleNode::ruleNodeWithDictionary(const qv::PlistDict& dict) {
    auto r = QuorvanticRuleNodeData::ruleDataWithDictionary(dict);
    // Null is passed on rather than wrapped, since a node without data would be neither a group
    // nor a rule.
    return r ? treeNodeWithData(r) : nullptr;
}

QuorvanticRuleNode::Ptr QuorvanticRuleNode::ruleNodeWithRule(const std::string& text, const std::string& type) {
    auto r = QuorvanticRuleNodeData::ruleDataWithRule(text, type);
    return r ? treeNodeWithData(r) : nullptr;
}

QuorvanticRuleNode::Ptr QuorvanticRuleNode::groupNodeWithName(const std::string& name) {
    return treeNodeWithData(QuorvanticNodeData::groupDataWithName(name));
}

bool QuorvanticRuleNode::isGroup() const {
    // Without data there is no object whose type could be compared.
    if (!nodeData_) return false;
    const TreeNodeData& data = *nodeData_;
    return typeid(data) == typeid(QuorvanticNodeData);
}
