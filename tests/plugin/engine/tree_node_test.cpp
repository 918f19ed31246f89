/*
 * Checks the rule tree through QuorvanticRuleNode objects: parent links after inserts and
 * removals, the reduction of a node list to its topmost members, recursive sorting, and the split
 * between group and rule payloads. Nodes are held by shared pointer but looked up and removed by
 * raw pointer, and nodeParent() must go back to null once a node leaves its parent. The last test
 * turns to free helpers for lists and URL escaping. No state is shared; each test builds its own
 * nodes, mostly with group().
 */
#include "plugin/engine/tree_node.h"

#include <gtest/gtest.h>

#include "plugin/engine/rule_node.h"

namespace {

QuorvanticRuleNode::Ptr group(const std::string& name) { return QuorvanticRuleNode::groupNodeWithName(name); }

TEST(TreeNode, AddingAndRemovingKeepsParentLinks) {
    auto g = group("Block");
    auto r = QuorvanticRuleNode::ruleNodeWithRule("x.com", "domain_match");
    g->appendChild(r);
    EXPECT_EQ(r->nodeParent(), g.get());
    EXPECT_EQ(g->indexOfChild(r.get()), 0u);
    r->removeFromParent();
    EXPECT_EQ(g->numberOfChildren(), 0u);
    EXPECT_EQ(r->nodeParent(), nullptr);
    r->removeFromParent();  // no parent: nothing

    // A node that was never attached is no child of g, so removing it must leave r in place.
    auto stranger = group("other");
    g->appendChild(r);
    g->removeChild(stranger.get());
    EXPECT_EQ(g->numberOfChildren(), 1u);

    auto a = group("a"), b = group("b");
    // Inserting at 0 keeps the order of the argument and pushes r from index 0 to index 2.
    g->insertChildren({a, b}, 0);
    EXPECT_EQ(g->childAtIndex(0), a);
    EXPECT_EQ(g->childAtIndex(1), b);
    EXPECT_EQ(g->lastChild(), r);
    EXPECT_EQ(b->nodeParent(), g.get());
    // The two removed nodes are not neighbours: a is at 0, r at 2, and b between them must
    // survive.
    g->_removeChildrenIdenticalTo({a, r});
    EXPECT_EQ(g->children(), TreeNode::List{b});
    EXPECT_EQ(a->nodeParent(), nullptr);
    g->removeChildren();
    EXPECT_TRUE(g->isLeafNode());
    EXPECT_EQ(g->lastChild(), nullptr);
    EXPECT_EQ(b->nodeParent(), nullptr);
}

TEST(TreeNode, CoverKeepsOnlyTopmostListedNodes) {
    auto A = group("A"), child = group("c"), B = group("B");
    A->appendChild(child);
    // The child comes before its ancestor here and after it in the next check; the cover must not
    // depend on list order.
    EXPECT_EQ(TreeNode::minimumNodeCoverFromNodesInArray({child, A}), TreeNode::List{A});
    EXPECT_EQ(TreeNode::minimumNodeCoverFromNodesInArray({A, child}), TreeNode::List{A});
    EXPECT_EQ(TreeNode::minimumNodeCoverFromNodesInArray({A, B}), (TreeNode::List{A, B}));
    EXPECT_TRUE(child->isDescendantOfNode(A.get()));
    EXPECT_TRUE(A->isDescendantOfNode(A.get()));
    EXPECT_FALSE(A->isDescendantOfNode(child.get()));
}

TEST(TreeNode, SortingOrdersByNameCaseSensitivelyAndRecurses) {
    auto g = group("Block");
    for (const char* t : {"b", "B", "a"}) g->appendChild(QuorvanticRuleNode::ruleNodeWithRule(t, "domain_match"));
    auto sub = group("sub");
    sub->appendChild(group("z"));
    sub->appendChild(group("y"));
    g->appendChild(sub);
    g->recursiveSortChildren();
    std::vector<std::string> names;
    for (const auto& c : g->children()) names.push_back(c->nodeData()->description());
    // Upper case sorts first because "B" is 0x42 and "a" is 0x61.
    EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b", "sub"}));
    // A group node's own description puts the name in braces, while its payload's description is
    // the bare name.
    EXPECT_EQ(sub->firstChild()->description(), "{y}");

    // Base payloads answer -1 both ways; sorting them keeps the order and stays in bounds.
    auto plain = TreeNode::treeNodeWithData(std::make_shared<TreeNodeData>());
    // Answering "less" both ways breaks the strict weak ordering std::sort relies on, and a long
    // list makes a bad comparator show.
    std::vector<TreeNode::Ptr> kids;
    for (int i = 0; i < 100; ++i) kids.push_back(TreeNode::treeNodeWithData(std::make_shared<TreeNodeData>()));
    plain->insertChildren(kids, 0);
    plain->recursiveSortChildren();
    EXPECT_EQ(plain->children(), kids);
}

TEST(TreeNode, IsGroupOnlyForGroupPayloads) {
    EXPECT_TRUE(group("root")->isGroup());
    for (const char* type : {"domain_match", "regex_match", "regex_domain_match", "regex_replace"}) {
        auto n = QuorvanticRuleNode::ruleNodeWithRule("x", type);
        ASSERT_TRUE(n) << type;
        EXPECT_FALSE(n->isGroup()) << type;
        EXPECT_TRUE(n->rule());
    }
    // An unknown type gives a null pointer, so callers must test the result before using it.
    EXPECT_EQ(QuorvanticRuleNode::ruleNodeWithRule("x", "string_match"), nullptr);
}

TEST(Extensions, ListsAndUrlEncode) {
    auto a = group("a"), b = group("b");
    std::vector<QuorvanticRuleNode::Ptr> list{a};
    EXPECT_TRUE(containsObjectIdenticalTo(list, a.get()));
    EXPECT_FALSE(containsObjectIdenticalTo(list, b.get()));
    std::vector<int> v{1, 4};
    insertObjectsFromArray(v, {2, 3}, 1);
    EXPECT_EQ(v, (std::vector<int>{1, 2, 3, 4}));

    EXPECT_EQ(urlEncode("Quorvantic v1.2-25 Bug Report (Safari v85)"),
              "Quorvantic%20v1.2-25%20Bug%20Report%20(Safari%20v85)");
    // The percent sign is escaped too, so encoding a text twice changes it again. The two UTF-8
    // bytes of the last letter are escaped one by one.
    EXPECT_EQ(urlEncode("a%b+c#d\"<>\xC3\xA9"), "a%25b%2Bc%23d%22%3C%3E%C3%A9");
    // Delimiters stay as they are, which lets a whole address pass through; an ampersand inside a
    // query value is therefore not escaped.
    EXPECT_EQ(urlEncode("mailto:x@y.z?subject=a&b=c/d"), "mailto:x@y.z?subject=a&b=c/d");
}

}  // namespace
