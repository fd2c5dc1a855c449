"""A corpus of small CSV files of the shapes real files have, for judging dialect detection: plain tables of
every delimiter, quoted delimiters, doubled quotes, quoted line breaks, CRLF and CR line ends, byte order marks,
lines before the table, quotes inside unquoted values, apostrophes, backslashes, and malformed lines (a character
after a closing quote, an unterminated quote) in one line of many, in the header, in the last line and after
the first sample; files whose only quotes are inside values (a quoted word opening a value, inch marks,
nicknames; comma, semicolon and tab), headers ending in an opening quote, a quoted line break before a malformed
line, and what a write of no rows leaves (a header alone, a file of no bytes).

    csv_corpus.py DIR      writes the files and DIR/manifest.json

The output is the same on every run. The manifest gives, per file, the dialect it is written in, as Python's
csv module takes it (delimiter and quote character; an empty quote character for none): the reading the file's
rows share, which a reader should use or refuse line by line. Where no value of a file is quoted as a whole its
quotes are text: its dialect has no quote character."""
import json
import os
import random
import sys

WORDS = ["alpha", "beta", "gamma", "delta", "North", "South", "Is", "Bay", "Point", "River", "Mount", "Lake",
         "Salvage", "Rock", "Cape", "Harbour", "Station", "Island", "Reef", "Peak"]


def word_list(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n))


def quoted(text, quote='"'):
    return quote + text.replace(quote, quote * 2) + quote


def table(rng, rows, columns, sep=",", quote_when=None, header=True, kinds=None):
    """Lines of a table: kinds per column from 'int', 'float', 'text', 'date', 'bool'; texts holding the
    delimiter, a quote or a line break are quoted."""
    kinds = kinds or (["int", "text", "float", "int"] * columns)[:columns]
    lines = []
    if header:
        lines.append(sep.join(f"col_{c}" for c in range(columns)))
    for r in range(rows):
        values = []
        for c, kind in enumerate(kinds):
            if kind == "int":
                value = str(rng.randint(-1000, 100000))
            elif kind == "float":
                value = f"{rng.uniform(-500, 500):.4f}"
            elif kind == "date":
                value = f"20{rng.randint(10, 30)}-{rng.randint(1, 12):02d}-{rng.randint(1, 28):02d}"
            elif kind == "bool":
                value = rng.choice(["true", "false"])
            else:
                value = word_list(rng, rng.randint(1, 3))
                if quote_when and quote_when(r, c):
                    value = value + sep + " " + rng.choice(WORDS)
            if any(ch in value for ch in (sep, '"', "\n", "\r")):
                value = quoted(value)
            values.append(value)
        lines.append(sep.join(values))
    return lines


def write(directory, name, lines, manifest, sep=",", quote='"', newline="\n", bom=False, end=True, note=""):
    data = newline.join(lines) + (newline if end else "")
    raw = ("\ufeff" if bom else "") + data
    with open(os.path.join(directory, name), "w", encoding="utf-8", newline="") as f:
        f.write(raw)
    manifest[name] = {"delimiter": sep, "quotechar": quote, "note": note}


# The note of a file in which no value is quoted as a whole: its quotes are text, so its dialect has no quote.
AS_TEXT = " (no value quoted as a whole: the quotes are text)"


def quotes_inside_values(directory, rng, manifest):
    """Files whose only double quotes are inside values (a quoted word opening a value, inch marks, nicknames),
    of each delimiter, and files that quote values as a whole with a line that breaks that dialect."""
    for sep, tag in [(",", "comma"), (";", "semicolon"), ("\t", "tab")]:
        items = ["plate", "bowl", "cup", "tray", "jug", "spoon", "fork", "knife"]
        lines = ["item" + sep + "qty"] + [f"{rng.choice(items)}{sep}{rng.randint(1, 40)}" for _ in range(30)]
        lines[1] = f'"Red" wine glass{sep}4'
        lines[17] = f'"Blue" mug{sep}7'
        write(directory, f"quoted_word_start_{tag}.csv", lines, manifest, sep, quote="",
              note="values that open with a quoted word, the first on line 2" + AS_TEXT)
        lines = ["item" + sep + "n"] + [f'{rng.randint(2, 30)}" {rng.choice(["tall", "wide", "deep"])}{sep}{i}'
                                         for i in range(25)]
        lines[1] = f'"6" tall{sep}1'
        write(directory, f"inch_marks_{tag}.csv", lines, manifest, sep, quote="",
              note="inch marks after numbers, one value a quoted number and a word" + AS_TEXT)
    lines = ["name,age,city"] + [f"{rng.choice(WORDS)} {rng.choice(WORDS)},{rng.randint(18, 90)},{rng.choice(WORDS)}"
                                 for _ in range(30)]
    lines[4] = '"Bob" Smith,42,Bay'
    lines[9] = 'Ann "Annie" Lee,37,Cape'
    lines[21] = '"Dee" "Dee" Ray,51,Rock'
    write(directory, "nicknames.csv", lines, manifest, quote="", note="nicknames in quotes inside names" + AS_TEXT)
    lines = ['"id" no,name'] + [f"{i},{rng.choice(WORDS)}" for i in range(20)]
    write(directory, "quoted_word_header.csv", lines, manifest, quote="",
          note="a header name that opens with a quoted word" + AS_TEXT)
    lines = ["product;price"] + [f"{rng.choice(WORDS)} oil;{rng.randint(1, 20)},{rng.randint(0, 99):02d}"
                                 for _ in range(25)]
    lines[3] = '"Extra" virgin oil;4,50'
    write(directory, "quoted_word_decimal_commas.csv", lines, manifest, sep=";", quote="",
          note="a quoted word among decimal commas" + AS_TEXT)
    lines = ['id\tquote\tby'] + [f'{i}\t"{rng.choice(WORDS)}" said {rng.choice(WORDS)}\t{rng.choice(WORDS)}'
                                   for i in range(30)]
    write(directory, "quoted_words_every_row_tab.csv", lines, manifest, sep="\t", quote="",
          note="every row's text opens with a quoted word" + AS_TEXT)
    lines = ["id,label"] + [f'{i},size {rng.randint(1, 9)}"' for i in range(20)]
    write(directory, "quote_at_value_end.csv", lines, manifest, note="a quote ending each value")
    # A header that ends in an opening quote over rows that never quote: the quote is text.
    lines = ['id,value,"'] + [f"{i},{i * 2},x{i}" for i in range(40)]
    write(directory, "header_open_quote.csv", lines, manifest, quote="",
          note="a header ending in an opening quote" + AS_TEXT)
    lines = ['id,value,"note'] + [f"{i},{i * 2},{rng.choice(WORDS)}" for i in range(40)]
    write(directory, "header_open_quote_word.csv", lines, manifest, quote="",
          note="a header whose last name opens with a quote" + AS_TEXT)
    # Files that quote values as a whole: a line that breaks the quoting is refused with its line.
    lines = ['id,value,"'] + [f'{i},"{rng.choice(WORDS)}, {rng.choice(WORDS)}",{i}' for i in range(40)]
    write(directory, "header_open_quote_quoted_rows.csv", lines, manifest,
          note="a header ending in an opening quote over rows with quoted values")
    lines = ["a,b", '1,"x', 'y"', "2,z", "3,w", '"abc"d,4'] + [f"{i},v{i}" for i in range(5, 20)]
    write(directory, "quoted_newline_then_malformed.csv", lines, manifest,
          note="a quoted line break at lines 2-3, a malformed value at line 6")
    lines = table(rng, 40, 3, kinds=["int", "text", "int"], quote_when=lambda r, c: r % 5 == 0)
    lines[22] = '7,"Red" wine glass,8'
    write(directory, "quoted_word_among_quoted.csv", lines, manifest,
          note="a value opening with a quoted word where other values are quoted as a whole")
    lines = table(rng, 50, 4, quote_when=lambda r, c: r % 4 == 0)
    lines.append('Z,"last"z,1,2')
    write(directory, "malformed_last_line_quoting.csv", lines, manifest,
          note="a malformed last line where other values are quoted")
    lines = table(rng, 50, 4, quote_when=lambda r, c: r % 4 == 0)
    lines[0] = 'col_0,"col 1"x,col_2,col_3'
    write(directory, "malformed_header_quoting.csv", lines, manifest,
          note="a malformed header where other values are quoted")


def outputs_of_no_rows(directory, manifest):
    """What a write of no rows leaves: a header alone (of one name or two), and a file of no bytes."""
    write(directory, "output_header_one_name.csv", ["X"], manifest, note="a header alone: the output of no rows")
    write(directory, "output_header_two_names.csv", ["CODE,NAME"], manifest, note="a header alone of two names")
    write(directory, "output_empty.csv", [], manifest, end=False, note="no bytes: an output of no rows without header")


def make_corpus(directory):
    os.makedirs(directory, exist_ok=True)
    rng = random.Random(66)
    manifest = {}
    for sep, tag in [(",", "comma"), (";", "semicolon"), ("\t", "tab"), ("|", "pipe")]:
        write(directory, f"plain_{tag}.csv", table(rng, 40, 4, sep), manifest, sep, note="plain table")
        write(directory, f"quoted_delimiter_{tag}.csv",
              table(rng, 60, 4, sep, quote_when=lambda r, c: r % 5 == 0), manifest, sep,
              note="a delimiter inside quotes in every fifth row")
        # The geodesy shape: a character right after a closing quote in one line of many.
        lines = table(rng, 228, 4, sep, quote_when=lambda r, c: r % 7 == 0)
        lines.insert(121, sep.join(["C999", '"South Georgia and the South Sandwich Salvage Is' + sep + '"I',
                                    "N -28", "9"]))
        write(directory, f"malformed_one_line_{tag}.csv", lines, manifest, sep,
              note="a character after a closing quote in line 122 of 229")
        lines = table(rng, 50, 3, sep, kinds=["int", "text", "int"])
        lines[20] = sep.join(["7", 'ab"cd ef', "8"])
        lines[30] = sep.join(["9", 'say "hi" now', "10"])
        write(directory, f"stray_quote_{tag}.csv", lines, manifest, sep,
              note="quotes inside unquoted values")
        lines = table(rng, 50, 3, sep, kinds=["int", "text", "int"])
        lines[25] = sep.join(["5", '"quoted" then text', "6"])
        write(directory, f"quote_then_text_{tag}.csv", lines, manifest, sep, quote="",
              note="a value that opens with a quoted word and goes on after it" + AS_TEXT)

    lines = table(rng, 30, 3, kinds=["int", "text", "float"])
    lines[10] = '1,"he said ""hello""",2.5'
    lines[11] = '2,"""fully quoted""",3.5'
    write(directory, "doubled_quotes.csv", lines, manifest, note="doubled quotes inside quoted values")
    lines = table(rng, 30, 3, kinds=["int", "text", "int"])
    lines[5] = '4,"first line\nsecond line",5'
    lines[15] = '6,"a\r\nb",7'
    write(directory, "quoted_newlines.csv", lines, manifest, note="line breaks inside quotes")
    write(directory, "crlf.csv", table(rng, 30, 4), manifest, newline="\r\n", note="CRLF line ends")
    write(directory, "cr_only.csv", table(rng, 30, 3), manifest, newline="\r", note="CR line ends")
    write(directory, "bom.csv", table(rng, 20, 3), manifest, bom=True, note="UTF-8 byte order mark")
    write(directory, "no_final_newline.csv", table(rng, 20, 3), manifest, end=False, note="no line break at the end")
    write(directory, "no_header.csv", table(rng, 25, 4, header=False), manifest, note="no header")
    lines = ['"id","name","value"'] + [f'{i},"{word_list(rng, 2)}",{i * 3}' for i in range(25)]
    write(directory, "quoted_header.csv", lines, manifest, note="a header of quoted names")
    lines = ['"id","name","value"'] + [f'"{i}","{word_list(rng, 2)}","{i * 1.5}"' for i in range(25)]
    write(directory, "all_quoted.csv", lines, manifest, note="every value quoted")
    lines = ["# exported by a tool", "# version 2"] + table(rng, 25, 3)
    write(directory, "comment_lines.csv", lines, manifest, note="two comment lines before the table")
    lines = ["Report of stations", ""] + table(rng, 25, 3)
    write(directory, "title_line.csv", lines, manifest, note="a title and an empty line before the table")
    lines = ["name"] + [word_list(rng, 2) for _ in range(30)]
    write(directory, "one_column.csv", lines, manifest, note="one column")
    lines = ["id,x,y,label"] + [f"{i},{rng.uniform(-1, 1):.3e},{rng.uniform(-9, 9):.6f},{rng.choice(WORDS)}"
                                for i in range(30)]
    write(directory, "exponents.csv", lines, manifest, note="numbers with exponents")
    lines = table(rng, 25, 4, kinds=["int", "date", "bool", "text"])
    write(directory, "dates_booleans.csv", lines, manifest, note="dates and booleans")
    lines = ["id,a,b,c"] + [f"{i},{'' if i % 3 == 0 else i},,{i % 2}" for i in range(30)]
    write(directory, "empty_fields.csv", lines, manifest, note="empty fields")
    lines = ["id,a,b,"] + [f"{i},{i * 2},{i * 3}," for i in range(30)]
    write(directory, "trailing_delimiter.csv", lines, manifest, note="a delimiter at the end of each line")
    lines = ["id,name"] + [f"{i},{rng.choice(['O', 'D', 'L'])}'{rng.choice(WORDS)}" for i in range(30)]
    lines[12] = "12,'tis the season"
    lines[13] = "13,'quoted' word"
    write(directory, "apostrophes.csv", lines, manifest, note="apostrophes inside and at the start of values")
    lines = ["id,path"] + [f'{i},"C:\\data\\{rng.choice(WORDS)}\\file{i}.txt"' for i in range(30)]
    write(directory, "backslash_paths.csv", lines, manifest, note="backslashes inside quoted values")
    lines = ["id,text,n"] + [f"{i},{word_list(rng, 2)},{i}" for i in range(30)]
    lines[8] = '8,"a \\"quoted\\" word",8'
    write(directory, "backslash_escaped_quote.csv", lines, manifest,
          note="a quote escaped with a backslash, which the default dialect does not know")
    lines = ["id,text"] + [f"{i},{rng.choice(['café', 'naïve', 'Zürich', 'Ærø', '東京', 'Δ'])} {i}" for i in range(30)]
    write(directory, "unicode.csv", lines, manifest, note="text outside ASCII")
    lines = ["a,b,c"] + [f"{i},{i},{i}" for i in range(30)]
    lines[15] = "15,15"
    write(directory, "ragged_row.csv", lines, manifest, note="one row with a value missing")
    lines = table(rng, 100, 4, quote_when=lambda r, c: r % 6 == 0)
    lines[30] = 'X1,"Bad One"x,1,2'
    lines[70] = 'X2,"Bad Two"y,3,4'
    write(directory, "malformed_two_lines.csv", lines, manifest, note="two malformed lines of 101")
    lines = table(rng, 50, 4)
    lines[0] = 'col_0,"col 1"x,col_2,col_3'
    write(directory, "malformed_header.csv", lines, manifest, quote="", note="a malformed header" + AS_TEXT)
    lines = table(rng, 50, 4)
    lines.append('Z,"last"z,1,2')
    write(directory, "malformed_last_line.csv", lines, manifest, quote="", note="a malformed last line" + AS_TEXT)
    lines = table(rng, 50, 4)
    lines.append('Z,"never closed,1,2')
    write(directory, "unterminated_last_line.csv", lines, manifest, quote="",
          note="an unterminated quote in the last line" + AS_TEXT)
    lines = table(rng, 1500, 3, kinds=["int", "text", "int"])
    lines[1300] = '1,"late"x,2'
    write(directory, "malformed_after_sample.csv", lines, manifest, note="a malformed line after the first 1024 rows")
    lines = table(rng, 20, 60, kinds=(["int", "text", "float"] * 20))
    write(directory, "wide.csv", lines, manifest, note="60 columns")
    lines = ["id,description"] + [f'{i},"{word_list(rng, 60)}"' for i in range(20)]
    write(directory, "long_text.csv", lines, manifest, note="long quoted texts")
    lines = ["code,name"] + [f"{i:05d},{rng.choice(WORDS)}" for i in range(30)]
    write(directory, "leading_zeros.csv", lines, manifest, note="codes with leading zeros")
    lines = table(rng, 30, 3)
    lines.insert(10, "")
    lines.insert(20, "")
    write(directory, "empty_lines.csv", lines, manifest, note="empty lines between rows")
    lines = ["id,json"] + [f'{i},"{{""k"": {i}, ""v"": ""{rng.choice(WORDS)}""}}"' for i in range(20)]
    write(directory, "json_values.csv", lines, manifest, note="JSON inside quoted values")
    lines = table(rng, 40, 3, kinds=["int", "text", "int"])
    lines[17] = '3,"spaced" ,4'
    write(directory, "blank_after_quote.csv", lines, manifest, quote="",
          note="a blank between a closing quote and the delimiter" + AS_TEXT)
    lines = ["id, name, score"] + [f"{i}, {rng.choice(WORDS)}, {i * 7}" for i in range(30)]
    write(directory, "comma_space.csv", lines, manifest, note="a blank after every comma")
    lines = ["id,empty"] + [f'{i},""' for i in range(20)]
    write(directory, "quoted_empty.csv", lines, manifest, note="quoted empty values")
    write(directory, "single_line.csv", ["1,2,3"], manifest, note="one line")
    write(directory, "header_only.csv", ["id,name,value"], manifest, note="a header alone")
    lines = ["id;text;amount"] + [f"{i};{word_list(rng, 2)}, {rng.choice(WORDS)};{i},{i % 100:02d}" for i in range(30)]
    write(directory, "semicolon_decimal_commas.csv", lines, manifest, sep=";", note="decimal commas and commas in text")
    lines = ["id\tdescription\tn"] + [f'{i}\tHe said "{rng.choice(WORDS)}", then left\t{i}' for i in range(30)]
    write(directory, "tab_quotes_commas.csv", lines, manifest, sep="\t", note="tabs; quotes and commas in the text")
    lines = ["id\ttitle\tn"] + [f"{i}\t{word_list(rng, 2)}\t{i}" for i in range(40)]
    lines[9] = '9\t"Quoted" Title\t9'
    lines[29] = '29\t"Another" Title\t29'
    write(directory, "tab_quoted_word_start.csv", lines, manifest, sep="\t", quote="",
          note="two values open with a quoted word and go on after it" + AS_TEXT)
    lines = ["version,codename,series,created,release,eol"] + [
        f"{v}.04 LTS,{rng.choice(WORDS)} {rng.choice(WORDS)},{rng.choice(WORDS).lower()},20{v:02d}-04-01,"
        f"20{v:02d}-04-20,20{v + 5:02d}-04-30" for v in range(4, 30, 2)]
    write(directory, "distro_info.csv", lines, manifest, note="a release table")
    lines = ["'id','name'"] + [f"{i},'{word_list(rng, 2)}, {rng.choice(WORDS)}'" for i in range(25)]
    write(directory, "apostrophe_quoted.csv", lines, manifest, quote="'", note="apostrophes as the quote")
    lines = ["a,b,c"] + [f"{i},{i},{i}" for i in range(2)]
    lines.insert(2, '1,"x"y,2')
    write(directory, "malformed_small.csv", lines, manifest, quote="", note="a malformed line of four" + AS_TEXT)
    lines = table(rng, 60, 4, sep=";", quote_when=lambda r, c: r % 4 == 0)
    lines[10] = 'A;"bad"x;1;2'
    lines[40] = 'B;"bad"y;3;4'
    lines[50] = 'C;"bad"z;5;6'
    write(directory, "malformed_three_semicolon.csv", lines, manifest, sep=";",
          note="three malformed lines of 61, semicolons")
    lines = ["name,city"] + [f"{rng.choice(WORDS)},{rng.choice(WORDS)}" for _ in range(30)]
    write(directory, "all_text.csv", lines, manifest, note="every column text (the header is not told apart)")
    lines = ["x,y"] + [f"{i},{i}" for i in range(20)]
    lines[5] = '"5"x,5'
    write(directory, "malformed_first_value.csv", lines, manifest, quote="",
          note="a malformed first value: every delimiter's double-quote trial breaks on it" + AS_TEXT)
    quotes_inside_values(directory, rng, manifest)
    outputs_of_no_rows(directory, manifest)
    with open(os.path.join(directory, "manifest.json"), "w") as f:
        json.dump(manifest, f, indent=1, sort_keys=True)
    return manifest


if __name__ == "__main__":
    made = make_corpus(sys.argv[1])
    print(f"{len(made)} files in {sys.argv[1]}")
