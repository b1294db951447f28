"""kalvex_transpiler: compiles kalvex optimisation models into sparse polynomials
and builds solver inputs from them."""
