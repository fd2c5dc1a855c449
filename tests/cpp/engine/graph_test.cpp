/*
 * Checks the graph used for ordering predicates: vertex and edge bookkeeping, strong components,
 * topological layers and the DOT text. Most graphs are built from edge lists by name, and vertex
 * indices follow the order in which names first appear. Several expectations depend on that order,
 * so rearranging an edge list can change a result without any change in meaning.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/graph.hpp"

namespace zelkor {
namespace {

using Names = std::vector<std::string>;
using Layers = std::vector<Names>;

// A directed edge by vertex names. The sign of the value shows in the DOT colour but plays no part
// in the layering.
struct Edge {
    std::string from;
    std::string to;
    int64_t value;
};

// Adds the edges in list order, so for {"a", "b"} a becomes vertex 0 and b vertex 1, indices that
// some tests use directly.
Graph makeGraph(const std::vector<Edge>& edges, bool overwrite = true) {
    Graph graph(overwrite);
    for (const Edge& edge : edges) {
        graph.addEdge(edge.from, edge.to, edge.value);
    }
    return graph;
}

TEST(GraphTest, AddVertexReturnsExistingIndexWithoutAddingAVertex) {
    Graph graph(true);
    EXPECT_EQ(graph.addVertex("a"), 0u);
    EXPECT_EQ(graph.addVertex("b"), 1u);
    EXPECT_EQ(graph.addVertex("a"), 0u);
    EXPECT_EQ(graph.getNumVertices(), 2u);
    EXPECT_EQ(graph.getValue(1), "b");
}

TEST(GraphTest, RepeatedEdgeTakesNewValueOnlyWhenOverwriting) {
    struct Case {
        bool overwrite;
        int64_t expected;
    };
    for (const Case& c : {Case{true, -1}, Case{false, 1}}) {
        Graph graph = makeGraph({{"a", "b", 1}, {"a", "b", -1}}, c.overwrite);
        EXPECT_EQ(graph.getNumEdges(), 1u);
        // Reads the edge from vertex 0 to vertex 1. The second value, -1, replaces 1 when
        // overwriting; otherwise the first stays, and in both cases one edge is counted.
        EXPECT_EQ(graph.getEdges()[0].at(1), c.expected) << "overwrite " << c.overwrite;
    }
}

TEST(GraphTest, RemoveEdgeByNamesCreatesMissingVerticesAsIsolated) {
    Graph graph = makeGraph({{"a", "b", 1}});
    // Looking up unknown names adds them, so the graph grows from 2 to 4 vertices although no edge
    // is removed.
    graph.removeEdge("x", "y");
    EXPECT_EQ(graph.getNumVertices(), 4u);
    EXPECT_EQ(graph.getNumEdges(), 1u);
    graph.removeEdge("a", "b");
    EXPECT_EQ(graph.getNumEdges(), 0u);
    EXPECT_FALSE(graph.haveIncomingEdges(1));
}

TEST(GraphTest, StrongComponentsComeAfterEveryComponentTheyReach) {
    Graph graph = makeGraph({{"a", "b", 1}, {"b", "a", 1}, {"b", "c", 1}});
    // c has no way out and is completed first. The search starts at a, so a is the root of its
    // component and is listed after b.
    EXPECT_EQ(graph.calculateStrongComponent(), (Layers{{"c"}, {"b", "a"}}));
}

TEST(GraphTest, StrongComponentsOfDisjointCyclesAndSelfLoop) {
    Graph graph = makeGraph({{"a", "a", 1}, {"b", "c", 1}, {"c", "d", 1}, {"d", "b", 1}});
    Layers components = graph.calculateStrongComponent();
    ASSERT_EQ(components.size(), 2u);
    EXPECT_EQ(components[0], Names{"a"});
    Names cycle = components[1];
    // Sorted because the order inside the cycle is a detail of the search; the one position pinned
    // below is that of the root.
    std::sort(cycle.begin(), cycle.end());
    EXPECT_EQ(cycle, (Names{"b", "c", "d"}));
    EXPECT_EQ(components[1].back(), "b") << "the root vertex is popped last";
}

TEST(GraphTest, LongChainStratifiesWithoutDeepRecursion) {
    // One call per vertex would nest 100000 deep on this chain and could exhaust the stack, so
    // both algorithms have to manage without such recursion. The loop adds 99999 edges.
    constexpr int CHAIN = 100000;
    Graph graph(true);
    for (int i = 0; i + 1 < CHAIN; i++) {
        graph.addEdge(std::string("p").append(std::to_string(i)), std::string("p").append(std::to_string(i + 1)), 1);
    }
    Layers components = graph.calculateStrongComponent();
    ASSERT_EQ(components.size(), size_t(CHAIN));
    // The components run from the end of the chain to its start, the reverse of the topological
    // layers checked afterwards.
    EXPECT_EQ(components.front(), Names{"p99999"});
    EXPECT_EQ(components.back(), Names{"p0"});
    Layers layers = graph.calculateTopologicalSort();
    ASSERT_EQ(layers.size(), size_t(CHAIN));
    EXPECT_EQ(layers[12345], Names{"p12345"});
}

TEST(GraphTest, TopologicalLayersFollowLongestIncomingPath) {
    // Isolated vertices are listed separately because an edge list cannot express them; without
    // incoming edges they belong in the first layer.
    struct Case {
        std::vector<Edge> edges;
        std::vector<std::string> isolated;
        Layers expected;
    };
    const std::vector<Case> cases = {
        {{{"a", "b", 1}, {"b", "c", 1}}, {}, {{"a"}, {"b"}, {"c"}}},
        {{}, {"x", "y"}, {{"x", "y"}}},
        // c is reachable in one step from a but two from b: it waits for the longer path.
        {{{"a", "b", 1}, {"b", "c", -1}, {"a", "c", 1}}, {}, {{"a"}, {"b"}, {"c"}}},
    };
    for (const Case& c : cases) {
        Graph graph = makeGraph(c.edges);
        for (const auto& name : c.isolated) {
            graph.addVertex(name);
        }
        EXPECT_EQ(graph.calculateTopologicalSort(), c.expected);
    }
}

TEST(GraphTest, TopologicalSortRaisesOnCycleOrSelfLoop) {
    for (const auto& edges : std::vector<std::vector<Edge>>{{{"a", "a", 1}}, {{"a", "b", 1}, {"b", "a", -1}}}) {
        Graph graph = makeGraph(edges);
        // Caught by hand rather than with EXPECT_THROW, since the message text is compared too.
        try {
            graph.calculateTopologicalSort();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Graph contains a cycle; topological sort not possible.");
        }
    }
}

TEST(GraphTest, DotFormatColoursNegativeEdgesRed) {
    // An empty graph still produces a complete, valid frame.
    EXPECT_EQ(Graph(true).getDotFormat("G"), "digraph G{\n}\n");
    // The values -1, 0 and 1 cover the boundary: red needs a value below zero, so 0 is blue.
    Graph graph = makeGraph({{"a", "b", -1}, {"b", "c", 0}, {"c", "a", 1}});
    EXPECT_EQ(graph.getDotFormat("deps"), "digraph deps{\n"
                                          "\t\"a\"->\"b\" [color=red];\n"
                                          "\t\"b\"->\"c\" [color=blue];\n"
                                          "\t\"c\"->\"a\" [color=blue];\n"
                                          "}\n");
}

} // namespace
} // namespace zelkor
