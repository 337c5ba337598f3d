SELECT "from", "x y" FROM "select" -- comment
/* a /* nested */ comment */