module verdane/json-reference

go 1.19
