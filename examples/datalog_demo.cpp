// Parses a small Datalog program, stores its facts, prints the queried relations, explains a program with
// rules, then evaluates a transitive closure, an aggregate and a negation.
#include <cstdio>
#include <iostream>
#include <memory>

#include "core/error_handler.hpp"
#include "engine/zelkor_db.hpp"

int main() {
    using namespace zelkor;
    ZelkorDB db;
    const char* argv[] = {"ZelkorDB", "-t", "2", "-l", "/dev/null"};
    if (db.parseArgs(5, argv) != 0) {
        return 1;
    }

    // Facts of every type the parser reads, a range fact, and two queries.
    db.runFromInputString(R"(
        edge(1, 2). edge(2, 3). edge(3, 4).
        city("Lisbon", 38.72). city('Kyoto', 35.01).
        slot(1..2, 10..11).
        edge(X, Y)? city(N, L)? slot(A, B)?
    )");
    std::cout << "-- stored facts of the queried predicates:" << std::endl;
    db.print();

    std::cout << "-- rules of a transitive closure, as the engine reads them:" << std::endl;
    std::cout << db.explainFromInputString(R"(
        path(X, Y) :- edge(X, Y).
        path(X, Y) :- path(X, Z), edge(Z, Y).
        path(X, Y)?
    )");

    // Evaluation, on an engine of its own so that only these results are printed.
    ZelkorDB eval(std::make_unique<Schema>("demo"));
    if (eval.parseArgs(5, argv) != 0) {
        return 1;
    }
    eval.runFromInputString(R"(
        edge(1, 2). edge(2, 3). edge(3, 4). edge(4, 2).
        path(X, Y) :- edge(X, Y).
        path(X, Y) :- path(X, Z), edge(Z, Y).
        reach(X, N) :- edge(X, _), N = #count{Y : path(X, Y)}.
        nocycle(X) :- edge(X, _), not path(X, X).
        reach(X, N)? nocycle(X)?
    )");
    std::cout << "-- nodes reachable from each node, and the nodes on no cycle:" << std::endl;
    eval.print();

    // Errors come back as exceptions with the engine's own messages.
    try {
        db.runFromInputString("p(X) :- q(Y).");
    } catch (const std::exception& e) {
        std::cout << "-- an unsafe rule is refused: " << e.what() << std::endl;
    }
    return 0;
}
