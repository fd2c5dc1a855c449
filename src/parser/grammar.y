%code requires {
#include "parser/parser_input_director.hpp"
}

%code {
#include <cstdlib>
#include <exception>
#include <string>

#include "core/error_handler.hpp"

int zelkor_yylex(ZELKOR_YYSTYPE* value, ZELKOR_YYLTYPE* location, void* scanner);

static int zelkor_yylex(ZELKOR_YYSTYPE* value, ZELKOR_YYLTYPE* location, zelkor::ParserInputDirector& director) {
    return zelkor_yylex(value, location, director.getScanner());
}

// The program text that a symbol spans, as written.
static std::string writtenText(const zelkor::ParserInputDirector& director, const ZELKOR_YYLTYPE& at) {
    return director.sourceText(at.first_line, at.first_column, at.last_line, at.last_column);
}

static void zelkor_yyerror(ZELKOR_YYLTYPE*, zelkor::ParserInputDirector& director, const char* message) {
    director.onSyntaxError(message);
}

namespace {
// Releases a token text when the action that consumes it ends, also when it aborts.
struct TextGuard {
    explicit TextGuard(char* text) : text(text) {}
    ~TextGuard() { std::free(text); }
    TextGuard(const TextGuard&) = delete;
    TextGuard& operator=(const TextGuard&) = delete;
    char* text;
};
} // namespace

#define YYINITDEPTH 200
#define YYMAXDEPTH 10000

// A callback that throws must not unwind through the parser's C stack: the exception is
// kept, the parse aborts and frees its stack, and the director rethrows it.
#define CB(call)                                                  \
    do {                                                          \
        try {                                                     \
            call;                                                 \
        } catch (...) {                                           \
            director.keepException(std::current_exception());     \
            YYABORT;                                              \
        }                                                         \
    } while (0)

#define B director.getBuilder()
}

%glr-parser
%define api.pure
// Locations give a SQL select item the text the user wrote for it, also where the GLR parser defers actions.
%locations
%define api.prefix {zelkor_yy}
%define parse.error verbose
%expect 0
%expect-rr 10
%parse-param {zelkor::ParserInputDirector& director}
%lex-param {zelkor::ParserInputDirector& director}

%union {
    char* text;
    int count;
    char op;
}

%token END 0 "$end"
%token <text> SYMBOLIC_CONSTANT
%token <text> NUMBER
%token <text> VARIABLE
%token <text> STRING
%token <text> DIRECTIVE_NAME
%token <text> DIRECTIVE_VALUE
%token <text> AGGR_COUNT
%token <text> AGGR_MAX
%token <text> AGGR_MIN
%token <text> AGGR_SUM
%token <text> AGGR_AVG
%token AGGR_MULTI
%token <text> ID
%token ERROR
%token NEWLINE
%token DOT
%token DDOT
%token SEMICOLON
%token COLON
%token CONS
%token QUERY_MARK
%token PLUS
%token TIMES
%token SLASH
%token BACK_SLASH
%token ANON_VAR
%token PARAM_OPEN
%token PARAM_CLOSE
%token SQUARE_OPEN
%token SQUARE_CLOSE
%token CURLY_OPEN
%token CURLY_CLOSE
%token EQUAL
%token UNEQUAL
%token LESS
%token GREATER
%token LESS_OR_EQ
%token GREATER_OR_EQ
%token OR
%token AND
%token DASH
%token COMMA
%token NAF
%token AT
%token WCONS
%token AMPERSAND
%token VEL
%token EXISTS
%token SQL_SELECT
%token SQL_FROM
%token SQL_WHERE
%token SQL_GROUP
%token SQL_BY
%token SQL_AS
%token SQL_COPY
%token SQL_TO
%token SQL_ORDER
%token <text> SQL_ASC
%token <text> SQL_DESC
%token SQL_LIMIT
%token SQL_LIKE
%token SQL_IN
%token SQL_NOT
%token <text> SQL_SUM
%token <text> SQL_MIN
%token <text> SQL_MAX
%token <text> SQL_AVG
%token <text> SQL_COUNT
%token SQL_DIALECT

%type <text> identifier
%type <count> terms list_terms_term
%type <op> arithop1 arithop2

%destructor { std::free($$); } <text>

%start program

%%

HEAD_SEPARATOR
    : VEL { CB(director.unsupported("Disjunctive heads are not supported")); }
    ;

program
    : %empty { CB(B.onEnd()); }
    | SQL_DIALECT sql { CB(B.onEnd()); }
    | rules { CB(B.onEnd()); }
    | error { director.onError("Generic error"); }
    ;

rules
    : rule
    | rules rule
    ;

rule
    : simple_rule
    | directive
    ;

simple_rule
    : head DOT { CB(B.onRule()); }
    | head CONS DOT { CB(B.onRule()); }
    | head CONS body DOT { CB(B.onRule()); }
    | CONS body DOT { CB(B.onConstraint()); }
    | WCONS body DOT weight_at_levels {
          CB(director.unsupported("Weak constraints are not supported"));
          CB(B.onWeakConstraint());
      }
    | query { CB(B.onQuery()); }
    ;

head
    : disjunction { CB(B.onHead()); }
    | choice_atom {
          CB(director.unsupported("Choice heads are not supported"));
          CB(B.onChoiceAtom());
          CB(B.onHead());
      }
    ;

body
    : conjunction { CB(B.onBody()); }
    ;

weight_at_levels
    : SQUARE_OPEN term SQUARE_CLOSE { CB(B.onWeightAtLevels(0, 0, 0)); }
    | SQUARE_OPEN term levels_and_terms SQUARE_CLOSE
    ;

levels_and_terms
    : AT term { CB(B.onWeightAtLevels(0, 0, 0)); }
    | AT term COMMA terms { CB(B.onWeightAtLevels(0, 0, 0)); }
    | COMMA terms { CB(B.onWeightAtLevels(0, 0, 0)); }
    ;

disjunction
    : classic_literal { CB(B.onHeadAtom()); }
    | ext_atom { CB(B.onExtAtom(false)); CB(B.onHeadAtom()); }
    | disjunction HEAD_SEPARATOR classic_literal { CB(B.onHeadAtom()); }
    | existential_atom { CB(B.onHeadAtom()); }
    | disjunction HEAD_SEPARATOR existential_atom { CB(B.onHeadAtom()); }
    ;

conjunction
    : naf_literal_aggregate { CB(B.onBodyLiteral()); }
    | conjunction COMMA naf_literal_aggregate { CB(B.onBodyLiteral()); }
    ;

choice_atom
    : lower_guard CURLY_OPEN choice_elements CURLY_CLOSE upper_guard
    | lower_guard CURLY_OPEN choice_elements CURLY_CLOSE
    | CURLY_OPEN choice_elements CURLY_CLOSE
    | CURLY_OPEN choice_elements CURLY_CLOSE upper_guard
    ;

lower_guard
    : term binop { CB(B.onChoiceLowerGuard()); }
    ;

upper_guard
    : binop term { CB(B.onChoiceUpperGuard()); }
    ;

choice_elements
    : choice_elements SEMICOLON choice_element
    | choice_element
    ;

choice_element
    : choice_element_atom { CB(B.onChoiceElement()); }
    | choice_element_atom COLON choice_elements_literals { CB(B.onChoiceElement()); }
    ;

choice_element_atom
    : atom { CB(B.onChoiceElementAtom()); }
    ;

choice_elements_literals
    : naf_literal { CB(B.onChoiceElementLiteral()); }
    | choice_elements_literals COMMA naf_literal { CB(B.onChoiceElementLiteral()); }
    ;

naf_literals
    : naf_literal { CB(B.onAggregateNafLiteral()); }
    | naf_literals COMMA naf_literal { CB(B.onAggregateNafLiteral()); }
    ;

naf_literal
    : classic_literal { CB(B.onNafLiteral(false)); }
    | NAF classic_literal { CB(B.onNafLiteral(true)); }
    | builtin_or_list { CB(B.onBuiltinOrList()); CB(B.onNafLiteral(false)); }
    | ext_atom { CB(B.onExtAtom(false)); }
    | NAF ext_atom {
          CB(director.unsupported("Negated external atoms are not supported"));
          CB(B.onExtAtom(true));
      }
    ;

naf_literal_aggregate
    : naf_literal
    | multi_assign_aggregate
    | single_aggregate_atom { CB(B.onAggregate(false)); }
    ;

existential_atom
    : EXISTS vars atom {
          CB(director.unsupported("Existential heads are not supported"));
          CB(B.onExistentialAtom());
      }
    ;

classic_literal
    : atom { CB(B.onAtom(false)); }
    | DASH atom {
          CB(director.unsupported("Classical negation is not supported"));
          CB(B.onAtom(true));
      }
    ;

atom
    : identifier { TextGuard g($1); CB(B.onPredicateName($1)); }
    | identifier PARAM_OPEN terms PARAM_CLOSE { TextGuard g($1); CB(B.onPredicateName($1)); }
    | identifier PARAM_OPEN PARAM_CLOSE { TextGuard g($1); CB(B.onPredicateName($1)); }
    ;

ext_atom
    : AMPERSAND identifier PARAM_OPEN terms ext_semicol named_parameters ext_semicol terms PARAM_CLOSE {
          TextGuard g($2);
          CB(B.onExternalPredicateName($2));
      }
    | AMPERSAND identifier PARAM_OPEN ext_semicol named_parameters ext_semicol terms PARAM_CLOSE {
          TextGuard g($2);
          CB(B.onExternalPredicateName($2));
      }
    ;

ext_semicol
    : SEMICOLON { CB(B.onSemicolon()); }
    ;

named_parameters
    : %empty
    | namedParameter
    | named_parameters COMMA namedParameter
    ;

namedParameter
    : term EQUAL term { CB(B.onNamedParameter()); }
    ;

terms
    : term { $$ = 1; }
    | terms COMMA term { $$ = $1 + 1; }
    ;

basic_terms
    : basic_term
    | basic_terms COMMA basic_term
    ;

builtin_or_list
    : builtin_atom
    | builtin_or_list OR builtin_atom
    ;

builtin_atom
    : term binop term { CB(B.onBuiltinAtom()); }
    ;

compareop
    : EQUAL { CB(B.onEqualOperator()); }
    | UNEQUAL { CB(B.onUnequalOperator()); }
    ;

binop
    : compareop
    | leftwardop
    | rightwardop
    ;

arithop1
    : PLUS { $$ = '+'; }
    | DASH { $$ = '-'; }
    ;

arithop2
    : TIMES { $$ = '*'; }
    | SLASH { $$ = '/'; }
    | BACK_SLASH { $$ = '\\'; }
    ;

term_
    : ANON_VAR { CB(B.onUnknownVariable()); }
    | NUMBER DDOT NUMBER { TextGuard g1($1); TextGuard g3($3); CB(B.onTermRange($1, $3)); }
    | DASH term { CB(B.onTermDash()); }
    | list_term
    ;

term__
    : identifier { TextGuard g($1); CB(B.onTerm($1)); }
    | NUMBER { TextGuard g($1); CB(B.onTerm($1)); }
    | PARAM_OPEN term PARAM_CLOSE { CB(B.onTermParams()); }
    ;

term
    : term_
    | expr
    ;

expr
    : factor
    | expr arithop1 factor { CB(B.onArithmeticOperation($2)); }
    ;

factor
    : term__
    | factor arithop2 term__ { CB(B.onArithmeticOperation($2)); }
    ;

basic_term
    : ground_term
    | variable_term
    | functional_term
    | ID { TextGuard g($1); CB(B.onAggregateVariableTerm($1)); }
    ;

ground_term
    : SYMBOLIC_CONSTANT { TextGuard g($1); CB(B.onAggregateGroundTerm($1, false)); }
    | STRING { TextGuard g($1); CB(B.onAggregateGroundTerm($1, false)); }
    | NUMBER { TextGuard g($1); CB(B.onAggregateGroundTerm($1, false)); }
    | DASH NUMBER { TextGuard g($2); CB(B.onAggregateGroundTerm($2, true)); }
    ;

variable_term
    : VARIABLE { TextGuard g($1); CB(B.onAggregateVariableTerm($1)); }
    | ANON_VAR { CB(B.onAggregateUnknownVariable()); }
    ;

functional_term
    : identifier PARAM_OPEN terms PARAM_CLOSE {
          TextGuard g($1);
          CB(director.unsupported("Function terms are not supported in aggregates"));
          CB(B.onAggregateFunctionalTerm($1, $3));
      }
    ;

list_term
    : SQUARE_OPEN SQUARE_CLOSE { CB(B.onListTerm(0)); }
    | SQUARE_OPEN list_terms_term SQUARE_CLOSE { CB(B.onListTerm($2)); }
    ;

list_terms_term
    : terms { $$ = $1; }
    | list_head_tail_term { $$ = 2; }
    ;

list_head_tail_term
    : term VEL list_tail_term { CB(B.onHeadTailList()); }
    ;

list_tail_term
    : VARIABLE { TextGuard g($1); CB(B.onTerm($1)); }
    | list_term
    ;

vars
    : VARIABLE { TextGuard g($1); CB(B.onExistentialVariable($1)); }
    | vars COMMA VARIABLE { TextGuard g($3); CB(B.onExistentialVariable($3)); }
    ;

identifier
    : SYMBOLIC_CONSTANT { $$ = $1; }
    | STRING { $$ = $1; }
    | VARIABLE { $$ = $1; }
    ;

directive
    : DIRECTIVE_NAME DIRECTIVE_VALUE { TextGuard g1($1); TextGuard g2($2); CB(B.onDirective($1, $2)); }
    ;

query
    : atom QUERY_MARK { CB(B.onAtom(false)); }
    ;

lower_guard_compare_aggregate
    : term compareop { CB(B.onAggregateLowerGuard()); }
    ;

upper_guard_compare_aggregate
    : compareop term { CB(B.onAggregateUpperGuard()); }
    ;

compare_aggregate
    : lower_guard_compare_aggregate aggregate
    | aggregate upper_guard_compare_aggregate
    ;

lower_guard_leftward_left_aggregate
    : term leftwardop { CB(B.onAggregateLowerGuard()); }
    ;

leftward_left_aggregate
    : lower_guard_leftward_left_aggregate aggregate
    ;

left_aggregate
    : leftward_left_aggregate
    | rightward_left_aggregate
    ;

lower_guard_rightward_left_aggregate
    : term rightwardop { CB(B.onAggregateLowerGuard()); }
    ;

rightward_left_aggregate
    : lower_guard_rightward_left_aggregate aggregate
    ;

upper_guard_leftward_right_aggregate
    : leftwardop term { CB(B.onAggregateUpperGuard()); }
    ;

upper_guard_rightward_right_aggregate
    : rightwardop term { CB(B.onAggregateUpperGuard()); }
    ;

right_aggregate
    : aggregate upper_guard_leftward_right_aggregate
    | aggregate upper_guard_rightward_right_aggregate
    ;

single_aggregate_atom
    : left_aggregate
    | right_aggregate
    | compare_aggregate
    | leftward_left_aggregate upper_guard_leftward_right_aggregate
    | rightward_left_aggregate upper_guard_rightward_right_aggregate
    ;

multi_assign_aggregate
    : multi_assign_guard multi_aggregate_function CURLY_OPEN aggregate_elements CURLY_CLOSE {
          CB(B.onMultiAggregateAssignment());
      }
    ;

multi_assign_guard
    : PARAM_OPEN multi_assign_vars PARAM_CLOSE EQUAL
    ;

multi_assign_vars
    : VARIABLE COMMA VARIABLE {
          TextGuard g1($1);
          TextGuard g3($3);
          CB(B.onMultiAssignVariable($1));
          CB(B.onMultiAssignVariable($3));
      }
    | multi_assign_vars COMMA VARIABLE { TextGuard g($3); CB(B.onMultiAssignVariable($3)); }
    ;

leftwardop
    : LESS { CB(B.onLessOperator()); }
    | LESS_OR_EQ { CB(B.onLessOrEqualOperator()); }
    ;

rightwardop
    : GREATER { CB(B.onGreaterOperator()); }
    | GREATER_OR_EQ { CB(B.onGreaterOrEqualOperator()); }
    ;

aggregate
    : aggregate_function CURLY_OPEN aggregate_elements CURLY_CLOSE
    ;

multi_aggregate_function
    : AGGR_MULTI aggregate_function_list SQUARE_CLOSE
    ;

aggregate_function_list
    : aggregate_function_item_generic
    | aggregate_function_list COMMA aggregate_function_item_generic
    ;

aggregate_function_item_generic
    : identifier { TextGuard g($1); CB(B.onAggregateFunction($1)); }
    ;

aggregate_elements
    : aggregate_elements SEMICOLON aggregate_element
    | aggregate_element
    ;

aggregate_element
    : basic_terms COLON naf_literals { CB(B.onAggregateElement()); }
    | basic_terms agg_group_semicol basic_terms COLON naf_literals { CB(B.onAggregateElement()); }
    ;

agg_group_semicol
    : SEMICOLON { CB(B.onAggregateGroupSemicolon()); }
    ;

aggregate_function
    : AGGR_COUNT { TextGuard g($1); CB(B.onAggregateFunction($1)); }
    | AGGR_MAX { TextGuard g($1); CB(B.onAggregateFunction($1)); }
    | AGGR_MIN { TextGuard g($1); CB(B.onAggregateFunction($1)); }
    | AGGR_SUM { TextGuard g($1); CB(B.onAggregateFunction($1)); }
    | AGGR_AVG { TextGuard g($1); CB(B.onAggregateFunction($1)); }
    ;

sql
    : sql_query
    | sql_query SEMICOLON
    | PARAM_OPEN sql_query PARAM_CLOSE SQL_AS alias_name { CB(B.onSQLTopLevelAlias()); }
    | PARAM_OPEN sql_query PARAM_CLOSE SQL_AS alias_name SEMICOLON { CB(B.onSQLTopLevelAlias()); }
    | SQL_COPY PARAM_OPEN sql_query PARAM_CLOSE sql_copy_to sql_copy_params { CB(B.onSQLCopy()); }
    | SQL_COPY PARAM_OPEN sql_query PARAM_CLOSE sql_copy_to sql_copy_params SEMICOLON { CB(B.onSQLCopy()); }
    ;

sql_query
    : sql_select select from opt_where opt_groupby opt_orderby opt_limit
    ;

sql_copy_to
    : SQL_TO STRING { TextGuard g($2); CB(B.onSQLCopyTo($2)); }
    ;

sql_copy_params
    : PARAM_OPEN named_parameters PARAM_CLOSE
    ;

sql_select
    : SQL_SELECT { CB(B.onSQLStart()); }
    ;

select
    : select_list { CB(B.onSQLSelect()); }
    ;

select_list
    : TIMES {
          char star[] = "*";
          CB(B.onSQLQualifiedName(star, nullptr));
          CB(B.onSQLSelectItem(star));
      }
    | select_items
    ;

select_items
    : select_item
    | select_items COMMA select_item
    ;

select_item
    : value_expr opt_alias { CB(B.onSQLSelectItem(writtenText(director, @1))); }
    ;

from
    : SQL_FROM from_list { CB(B.onSQLFrom()); }
    ;

from_list
    : from_item
    | from_list COMMA from_item
    ;

from_item
    : external_table opt_alias { CB(B.onSQLExtTable()); }
    | predicate_ref opt_alias { CB(B.onSQLPredicateFromItem()); }
    | PARAM_OPEN sql PARAM_CLOSE opt_alias { CB(B.onSQLSubQuery()); }
    ;

predicate_ref
    : table_ref
    | table_ref SLASH NUMBER { TextGuard g($3); CB(B.onSQLPredicateArity($3)); }
    | table_ref PARAM_OPEN predicate_col_list PARAM_CLOSE
    ;

predicate_col_list
    : identifier { TextGuard g($1); CB(B.onSQLPredicateColumn($1)); }
    | predicate_col_list COMMA identifier { TextGuard g($3); CB(B.onSQLPredicateColumn($3)); }
    ;

external_table
    : AMPERSAND identifier PARAM_OPEN terms ext_semicol named_parameters PARAM_CLOSE {
          TextGuard g($2);
          CB(B.onSQLExtTableName($2));
      }
    | STRING { TextGuard g($1); CB(B.onSQLExtTableNameString($1)); }
    ;

table_ref
    : SYMBOLIC_CONSTANT { TextGuard g($1); CB(B.onSQLTableRef($1)); }
    | VARIABLE { TextGuard g($1); CB(B.onSQLTableRef($1)); }
    ;

opt_alias
    : %empty
    | SQL_AS alias_name
    ;

alias_name
    : SYMBOLIC_CONSTANT { TextGuard g($1); CB(B.onSQLAlias($1)); }
    | VARIABLE { TextGuard g($1); CB(B.onSQLAlias($1)); }
    | SQL_COUNT { TextGuard g($1); CB(B.onSQLAlias($1)); }
    | SQL_AVG { TextGuard g($1); CB(B.onSQLAlias($1)); }
    | SQL_MAX { TextGuard g($1); CB(B.onSQLAlias($1)); }
    | SQL_MIN { TextGuard g($1); CB(B.onSQLAlias($1)); }
    | SQL_SUM { TextGuard g($1); CB(B.onSQLAlias($1)); }
    ;

opt_where
    : %empty
    | SQL_WHERE search_condition { CB(B.onSQLWhere()); }
    ;

search_condition
    : search_atom
    | search_condition AND search_atom { CB(B.onSQLOperatorCondition("AND")); }
    | search_condition OR search_atom { CB(B.onSQLOperatorCondition("OR")); }
    ;

in_value_list
    : value_expr { CB(B.onSQLInListValue()); }
    | in_value_list COMMA value_expr { CB(B.onSQLInListValue()); }
    ;

search_atom
    : predicate { CB(B.onSQLPredicate()); }
    | predicate_value_expr binop PARAM_OPEN sql_query PARAM_CLOSE { CB(B.onSQLWhereSubqueryPredicate(false)); }
    | PARAM_OPEN sql_query PARAM_CLOSE binop predicate_value_expr { CB(B.onSQLWhereSubqueryPredicate(true)); }
    | PARAM_OPEN sql_query PARAM_CLOSE binop PARAM_OPEN sql_query PARAM_CLOSE { CB(B.onSQLWhereSubqueriesCompared()); }
    | predicate_value_expr SQL_IN PARAM_OPEN in_value_list PARAM_CLOSE { CB(B.onSQLInListPredicate(false)); }
    | predicate_value_expr SQL_NOT SQL_IN PARAM_OPEN in_value_list PARAM_CLOSE { CB(B.onSQLInListPredicate(true)); }
    | predicate_value_expr SQL_IN PARAM_OPEN sql_query PARAM_CLOSE { CB(B.onSQLInSubqueryPredicate(false)); }
    | predicate_value_expr SQL_NOT SQL_IN PARAM_OPEN sql_query PARAM_CLOSE { CB(B.onSQLInSubqueryPredicate(true)); }
    | where_group
    ;

where_group
    : begin_group search_condition PARAM_CLOSE { CB(B.onSQLWhereGroupEnd()); }
    ;

begin_group
    : PARAM_OPEN { CB(B.onSQLWhereGroupBegin()); }
    ;

predicate
    : predicate_value_expr binop value_expr { CB(B.onSQLPredicateValueExprOp()); }
    | predicate_value_expr SQL_LIKE value_expr { CB(B.onSQLLikePredicate()); }
    ;

predicate_value_expr
    : value_expr { CB(B.onSQLPredicateValueExpr()); }
    ;

opt_groupby
    : %empty
    | SQL_GROUP SQL_BY group_list
    ;

group_list
    : value_expr { CB(B.onSQLGroupByItem()); }
    | group_list COMMA value_expr { CB(B.onSQLGroupByItem()); }
    ;

opt_orderby
    : %empty
    | SQL_ORDER SQL_BY order_list
    ;

order_list
    : order_col
    | order_list COMMA order_col
    ;

order_col
    : order_col_name modifier_opt { CB(B.onSqlOrderCol()); }
    ;

order_col_name
    : qualified_name
    | SQL_SUM { TextGuard g($1); CB(B.onSQLQualifiedName($1, nullptr)); }
    | SQL_MIN { TextGuard g($1); CB(B.onSQLQualifiedName($1, nullptr)); }
    | SQL_MAX { TextGuard g($1); CB(B.onSQLQualifiedName($1, nullptr)); }
    | SQL_AVG { TextGuard g($1); CB(B.onSQLQualifiedName($1, nullptr)); }
    | SQL_COUNT { TextGuard g($1); CB(B.onSQLQualifiedName($1, nullptr)); }
    ;

modifier_opt
    : %empty { CB(B.onSqlOrderModifier(nullptr)); }
    | SQL_ASC { TextGuard g($1); char word[] = "asc"; CB(B.onSqlOrderModifier(word)); }
    | SQL_DESC { TextGuard g($1); char word[] = "desc"; CB(B.onSqlOrderModifier(word)); }
    ;

opt_limit
    : %empty
    | SQL_LIMIT NUMBER { TextGuard g($2); CB(B.onSQLLimit($2)); }
    ;

value_expr
    : value_add_expr
    ;

value_add_expr
    : finalized_mul_expr
    | value_add_expr PLUS finalized_mul_expr { CB(B.onSQLAddTerm('+')); }
    | value_add_expr DASH finalized_mul_expr { CB(B.onSQLAddTerm('-')); }
    ;

finalized_mul_expr
    : value_mul_expr { CB(B.onSQLFinalizeMulExpr()); }
    ;

value_mul_expr
    : value_primary
    | value_mul_expr TIMES value_primary { CB(B.onSQLMulTerm('*')); }
    | value_mul_expr SLASH value_primary { CB(B.onSQLMulTerm('/')); }
    ;

value_primary
    : NUMBER { TextGuard g($1); CB(B.onSQLValue($1)); }
    | STRING { TextGuard g($1); CB(B.onSQLValue($1)); }
    | qualified_name
    | PARAM_OPEN { CB(B.onSQLParenOpen()); } value_expr PARAM_CLOSE { CB(B.onSQLParenClose()); }
    | aggregate_func PARAM_OPEN aggregate_arg PARAM_CLOSE { CB(B.onSQLAggregateCallEnd()); }
    ;

aggregate_arg
    : value_expr
    | TIMES { char star[] = "*"; CB(B.onSQLValue(star)); }
    ;

qualified_name
    : SYMBOLIC_CONSTANT { TextGuard g($1); CB(B.onSQLQualifiedName($1, nullptr)); }
    | VARIABLE { TextGuard g($1); CB(B.onSQLQualifiedName($1, nullptr)); }
    | SYMBOLIC_CONSTANT DOT SYMBOLIC_CONSTANT { TextGuard g1($1); TextGuard g3($3); CB(B.onSQLQualifiedName($3, $1)); }
    | VARIABLE DOT SYMBOLIC_CONSTANT { TextGuard g1($1); TextGuard g3($3); CB(B.onSQLQualifiedName($3, $1)); }
    | VARIABLE DOT VARIABLE { TextGuard g1($1); TextGuard g3($3); CB(B.onSQLQualifiedName($3, $1)); }
    | SYMBOLIC_CONSTANT DOT VARIABLE { TextGuard g1($1); TextGuard g3($3); CB(B.onSQLQualifiedName($3, $1)); }
    ;

aggregate_func
    : SQL_SUM { TextGuard g($1); CB(B.onSQLAggregateFunction($1)); }
    | SQL_MIN { TextGuard g($1); CB(B.onSQLAggregateFunction($1)); }
    | SQL_MAX { TextGuard g($1); CB(B.onSQLAggregateFunction($1)); }
    | SQL_AVG { TextGuard g($1); CB(B.onSQLAggregateFunction($1)); }
    | SQL_COUNT { TextGuard g($1); CB(B.onSQLAggregateFunction($1)); }
    ;

%%

// The name by which messages print a token code ("$end", "SYMBOLIC_CONSTANT", ...).
const char* zelkor_token_name(int code) {
    return yysymbol_name(YYTRANSLATE(code));
}
