/*
 * Keeps a directed graph as one hash map of targets per vertex and derives component, layer and
 * DOT views from it. Names become indexes on the way in, the algorithms work on those indexes
 * alone, and the public wrappers turn them back into names at the end. The name index, the name
 * list and the adjacency list grow together in addVertex, so an index below vertexCount is valid
 * in both lists. Neighbours are visited in hash map order, so the order of names within a
 * component or layer is not fixed by the order edges were added.
 */
#include "engine/graph.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace zelkor {

uint64_t Graph::addVertex(const std::string& name) {
    auto found = vertexIndex.find(name);
    if (found != vertexIndex.end()) {
        return found->second;
    }
    uint64_t index = vertexCount++;
    vertexIndex.emplace(name, index);
    vertexNames.push_back(name);
    adjacency.emplace_back();
    return index;
}

// Creates missing endpoints first, so both vertices exist even when the edge is then left as it
// was.
void Graph::addEdge(const std::string& source, const std::string& target, int64_t value) {
    uint64_t from = addVertex(source);
    uint64_t to = addVertex(target);
    // Bound only after both addVertex calls: adding the target can reallocate adjacency and would
    // leave an earlier reference dangling.
    auto& edges = adjacency[from];
    if (!overwriteValues && edges.count(to) > 0) {
        return;
    }
    edges[to] = value;
}

// Resolves names through addVertex, so a name not seen before becomes a vertex here and
// vertexCount grows.
void Graph::removeEdge(const std::string& source, const std::string& target) {
    uint64_t from = addVertex(source);
    uint64_t to = addVertex(target);
    removeEdge(from, to);
}

void Graph::removeEdge(uint64_t source, uint64_t target) {
    // The index findVertex gives for a missing name equals vertexCount, so as a source it is
    // ignored here; erasing an absent target does nothing.
    if (source < vertexCount) {
        adjacency[source].erase(target);
    }
}

uint64_t Graph::getNumEdges() const {
    uint64_t edges = 0;
    for (const auto& targets : adjacency) {
        edges += targets.size();
    }
    return edges;
}

// Costs one lookup per vertex, since only outgoing edges are stored; a self-loop counts as
// incoming.
bool Graph::haveIncomingEdges(uint64_t index) const {
    for (const auto& targets : adjacency) {
        if (targets.count(index) > 0) {
            return true;
        }
    }
    return false;
}

uint64_t Graph::findVertex(const std::string& name) const {
    auto found = vertexIndex.find(name);
    return found == vertexIndex.end() ? vertexCount : found->second;
}

// With edges a->b, b->a and b->c, entered in the order a, b, c (discovery 0, 1, 2), c closes first
// as {c}; b's low link drops to 0 through a, so a pops {b, a}.
std::vector<std::vector<uint64_t>> Graph::tarjan() const {
    constexpr int64_t UNVISITED = -1;
    std::vector<int64_t> discovery(vertexCount, UNVISITED);
    std::vector<int64_t> lowLink(vertexCount, UNVISITED);
    std::vector<bool> onStack(vertexCount, false);
    std::vector<uint64_t> stack;
    std::vector<std::vector<uint64_t>> components;
    int64_t counter = 0;

    // An explicit call stack: a chain of many thousand predicates would overflow the native one.
    struct Frame {
        uint64_t vertex;
        std::unordered_map<uint64_t, int64_t>::const_iterator next;
    };
    std::vector<Frame> calls;

    auto enter = [&](uint64_t vertex) {
        discovery[vertex] = lowLink[vertex] = counter++;
        stack.push_back(vertex);
        onStack[vertex] = true;
        calls.push_back(Frame{vertex, adjacency[vertex].begin()});
    };

    for (uint64_t root = 0; root < vertexCount; root++) {
        if (discovery[root] != UNVISITED) {
            continue;
        }
        enter(root);
        while (!calls.empty()) {
            Frame& frame = calls.back();
            uint64_t u = frame.vertex;
            if (frame.next != adjacency[u].end()) {
                uint64_t v = frame.next->first;
                // Advanced before enter, whose push onto calls may move the frames; on return the
                // loop resumes at the following edge.
                ++frame.next;
                if (discovery[v] == UNVISITED) {
                    enter(v); // invalidates `frame`
                } else if (onStack[v]) {
                    // A visited vertex no longer on the stack belongs to a finished component and
                    // must not lower the link.
                    lowLink[u] = std::min(lowLink[u], discovery[v]);
                }
                continue;
            }
            // Nothing reachable from u leads to an older vertex on the stack, so u and all above
            // it form one component.
            if (lowLink[u] == discovery[u]) {
                std::vector<uint64_t> component;
                uint64_t popped;
                do {
                    popped = stack.back();
                    stack.pop_back();
                    onStack[popped] = false;
                    component.push_back(popped);
                } while (popped != u);
                components.push_back(std::move(component));
            }
            calls.pop_back();
            if (!calls.empty()) {
                uint64_t parent = calls.back().vertex;
                // Does what the return from a recursive call would: the parent learns how far back
                // its child reaches.
                lowLink[parent] = std::min(lowLink[parent], lowLink[u]);
            }
        }
    }
    return components;
}

std::vector<std::vector<std::string>> Graph::calculateStrongComponent() const {
    std::vector<std::vector<std::string>> result;
    for (const auto& component : tarjan()) {
        std::vector<std::string> names;
        names.reserve(component.size());
        for (uint64_t vertex : component) {
            names.push_back(vertexNames[vertex]);
        }
        result.push_back(std::move(names));
    }
    return result;
}

// With a->b, a->c and b->c the in-degrees are 0, 1, 2: a leaves c at 1, b brings it to 0, giving
// {a}, {b}, {c}. An empty graph gives no layers.
std::vector<std::vector<uint64_t>> Graph::kahn() const {
    std::vector<uint64_t> inDegree(vertexCount, 0);
    for (const auto& targets : adjacency) {
        for (const auto& edge : targets) {
            inDegree[edge.first]++;
        }
    }
    std::vector<uint64_t> layer;
    for (uint64_t vertex = 0; vertex < vertexCount; vertex++) {
        if (inDegree[vertex] == 0) {
            layer.push_back(vertex);
        }
    }
    std::vector<std::vector<uint64_t>> layers;
    uint64_t placed = 0;
    while (!layer.empty()) {
        std::vector<uint64_t> next;
        for (uint64_t u : layer) {
            for (const auto& edge : adjacency[u]) {
                if (--inDegree[edge.first] == 0) {
                    next.push_back(edge.first);
                }
            }
        }
        // Counted before the move below empties the layer.
        placed += layer.size();
        layers.push_back(std::move(layer));
        layer = std::move(next);
    }
    // Vertices on a cycle, or reachable from one, never drop to in-degree 0 and so stay unplaced.
    if (placed < vertexCount) {
        throw std::runtime_error("Graph contains a cycle; topological sort not possible.");
    }
    return layers;
}

std::vector<std::vector<std::string>> Graph::calculateTopologicalSort() const {
    std::vector<std::vector<std::string>> result;
    for (const auto& layer : kahn()) {
        std::vector<std::string> names;
        names.reserve(layer.size());
        for (uint64_t vertex : layer) {
            names.push_back(vertexNames[vertex]);
        }
        result.push_back(std::move(names));
    }
    return result;
}

std::string Graph::getDotFormat(const std::string& graphName) const {
    std::string text = "digraph " + graphName + "{\n";
    for (uint64_t u = 0; u < vertexCount; u++) {
        for (const auto& edge : adjacency[u]) {
            // A negative value is drawn red, zero and above blue; a vertex without edges does not
            // appear in the text.
            text += "\t\"" + vertexNames[u] + "\"->\"" + vertexNames[edge.first] + "\" [color=" +
                    (edge.second < 0 ? "red" : "blue") + "];\n";
        }
    }
    text += "}\n";
    return text;
}

} // namespace zelkor
