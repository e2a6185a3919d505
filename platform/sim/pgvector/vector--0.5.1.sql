-- The vector type for embeddings, written in SQL and PL/pgSQL only.
--
-- A value is stored as its text form "[x1,x2,...]". A column declared vector(n)
-- checks and normalises what is written into it through the length coercion below,
-- so it holds n finite single-precision numbers. Distances:
--   <->  Euclidean distance        <#>  negative inner product
--   <=>  cosine distance           <+>  taxicab distance
-- There is no index access method: nearest-neighbour queries scan the table.

\echo Use "CREATE EXTENSION vector" to load this file. \quit

CREATE TYPE vector;

CREATE FUNCTION vector_in(cstring) RETURNS vector
    AS 'textin' LANGUAGE internal IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION vector_out(vector) RETURNS cstring
    AS 'textout' LANGUAGE internal IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION vector_recv(internal) RETURNS vector
    AS 'textrecv' LANGUAGE internal STABLE STRICT PARALLEL SAFE;
CREATE FUNCTION vector_send(vector) RETURNS bytea
    AS 'textsend' LANGUAGE internal STABLE STRICT PARALLEL SAFE;
-- The type modifier is the dimension count; the text-type helpers keep it as n + 4.
CREATE FUNCTION vector_typmod_in(cstring[]) RETURNS integer
    AS 'varchartypmodin' LANGUAGE internal IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION vector_typmod_out(integer) RETURNS cstring
    AS 'varchartypmodout' LANGUAGE internal IMMUTABLE STRICT PARALLEL SAFE;

CREATE TYPE vector (
    INPUT = vector_in,
    OUTPUT = vector_out,
    RECEIVE = vector_recv,
    SEND = vector_send,
    TYPMOD_IN = vector_typmod_in,
    TYPMOD_OUT = vector_typmod_out,
    INTERNALLENGTH = VARIABLE,
    ALIGNMENT = int4,
    STORAGE = extended,
    CATEGORY = 'U'
);

-- Same representation as text: the conversions cost nothing.
CREATE CAST (vector AS text) WITHOUT FUNCTION;

CREATE FUNCTION vector_to_float4(v vector) RETURNS real[] AS $$
DECLARE
    t text := btrim(v::text);
    a real[];
BEGIN
    IF left(t, 1) <> '[' OR right(t, 1) <> ']' THEN
        RAISE EXCEPTION 'invalid input syntax for type vector: "%"', t
            USING ERRCODE = 'invalid_text_representation',
                  DETAIL = 'Vector contents must start with "[" and end with "]".';
    END IF;
    t := btrim(substr(t, 2, length(t) - 2));
    IF t = '' THEN
        RAISE EXCEPTION 'vector must have at least 1 dimension' USING ERRCODE = 'data_exception';
    END IF;
    BEGIN
        a := string_to_array(t, ',')::real[];
    EXCEPTION WHEN invalid_text_representation OR numeric_value_out_of_range THEN
        RAISE EXCEPTION 'invalid input syntax for type vector: "%"', v::text
            USING ERRCODE = 'invalid_text_representation';
    END;
    IF EXISTS (SELECT 1 FROM unnest(a) x WHERE x IS NULL OR x = 'NaN'::real
               OR x = 'Infinity'::real OR x = '-Infinity'::real) THEN
        RAISE EXCEPTION 'NaN and infinite values not allowed in vector' USING ERRCODE = 'data_exception';
    END IF;
    RETURN a;
END
$$ LANGUAGE plpgsql IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION array_to_vector(a real[], typmod integer, explicit boolean) RETURNS vector AS $$
BEGIN
    IF a IS NULL OR cardinality(a) = 0 THEN
        RAISE EXCEPTION 'vector must have at least 1 dimension' USING ERRCODE = 'data_exception';
    END IF;
    IF EXISTS (SELECT 1 FROM unnest(a) x WHERE x IS NULL) THEN
        RAISE EXCEPTION 'array must not contain nulls' USING ERRCODE = 'null_value_not_allowed';
    END IF;
    IF typmod > 4 AND cardinality(a) <> typmod - 4 THEN
        RAISE EXCEPTION 'expected % dimensions, not %', typmod - 4, cardinality(a)
            USING ERRCODE = 'data_exception';
    END IF;
    RETURN ('[' || array_to_string(a, ',') || ']')::text::vector;
END
$$ LANGUAGE plpgsql IMMUTABLE STRICT PARALLEL SAFE;

CREATE CAST (text AS vector) WITHOUT FUNCTION;

-- Length coercion of vector(n): checks the dimension count and normalises the text.
CREATE FUNCTION vector(v vector, typmod integer, explicit boolean) RETURNS vector AS $$
    SELECT array_to_vector(vector_to_float4(v), typmod, explicit)
$$ LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE;
CREATE CAST (vector AS vector) WITH FUNCTION vector(vector, integer, boolean) AS IMPLICIT;

CREATE FUNCTION array_to_vector(a real[]) RETURNS vector AS $$
    SELECT array_to_vector(a, -1, true)
$$ LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION array_to_vector(a double precision[]) RETURNS vector AS $$
    SELECT array_to_vector(a::real[], -1, true)
$$ LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION array_to_vector(a integer[]) RETURNS vector AS $$
    SELECT array_to_vector(a::real[], -1, true)
$$ LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION array_to_vector(a numeric[]) RETURNS vector AS $$
    SELECT array_to_vector(a::real[], -1, true)
$$ LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE;
CREATE CAST (real[] AS vector) WITH FUNCTION array_to_vector(real[]) AS ASSIGNMENT;
CREATE CAST (double precision[] AS vector) WITH FUNCTION array_to_vector(double precision[]) AS ASSIGNMENT;
CREATE CAST (integer[] AS vector) WITH FUNCTION array_to_vector(integer[]) AS ASSIGNMENT;
CREATE CAST (numeric[] AS vector) WITH FUNCTION array_to_vector(numeric[]) AS ASSIGNMENT;
CREATE CAST (vector AS real[]) WITH FUNCTION vector_to_float4(vector) AS IMPLICIT;

CREATE FUNCTION vector_dims(v vector) RETURNS integer AS $$
    SELECT cardinality(vector_to_float4(v))
$$ LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE;

-- The two operands of a distance as pairs of coordinates, after the dimension check.
CREATE FUNCTION vector_pairs(a vector, b vector, OUT x double precision, OUT y double precision)
RETURNS SETOF record AS $$
DECLARE
    fa real[] := vector_to_float4(a);
    fb real[] := vector_to_float4(b);
BEGIN
    IF cardinality(fa) <> cardinality(fb) THEN
        RAISE EXCEPTION 'different vector dimensions % and %', cardinality(fa), cardinality(fb)
            USING ERRCODE = 'data_exception';
    END IF;
    RETURN QUERY SELECT p.x::double precision, p.y::double precision FROM unnest(fa, fb) AS p(x, y);
END
$$ LANGUAGE plpgsql IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION l2_distance(a vector, b vector) RETURNS double precision AS $$
    SELECT sqrt(sum((x - y) * (x - y))) FROM vector_pairs(a, b)
$$ LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION inner_product(a vector, b vector) RETURNS double precision AS $$
    SELECT sum(x * y) FROM vector_pairs(a, b)
$$ LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION vector_negative_inner_product(a vector, b vector) RETURNS double precision AS $$
    SELECT -sum(x * y) FROM vector_pairs(a, b)
$$ LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE;

-- 1 - cos(a, b); NaN when either vector has length 0, as the reference type does.
CREATE FUNCTION cosine_distance(a vector, b vector) RETURNS double precision AS $$
    SELECT CASE WHEN sum(x * x) = 0 OR sum(y * y) = 0 THEN 'NaN'::double precision
                ELSE 1 - greatest(-1, least(1, sum(x * y) / (sqrt(sum(x * x)) * sqrt(sum(y * y)))))
           END
    FROM vector_pairs(a, b)
$$ LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION l1_distance(a vector, b vector) RETURNS double precision AS $$
    SELECT sum(abs(x - y)) FROM vector_pairs(a, b)
$$ LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION vector_norm(v vector) RETURNS double precision AS $$
    SELECT sqrt(sum(x::double precision * x)) FROM unnest(vector_to_float4(v)) AS x
$$ LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION vector_eq(a vector, b vector) RETURNS boolean AS $$
    SELECT vector_to_float4(a) = vector_to_float4(b)
$$ LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE;

CREATE FUNCTION vector_ne(a vector, b vector) RETURNS boolean AS $$
    SELECT vector_to_float4(a) <> vector_to_float4(b)
$$ LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE;

CREATE OPERATOR <-> (LEFTARG = vector, RIGHTARG = vector, PROCEDURE = l2_distance, COMMUTATOR = '<->');
CREATE OPERATOR <#> (LEFTARG = vector, RIGHTARG = vector, PROCEDURE = vector_negative_inner_product,
                     COMMUTATOR = '<#>');
CREATE OPERATOR <=> (LEFTARG = vector, RIGHTARG = vector, PROCEDURE = cosine_distance, COMMUTATOR = '<=>');
CREATE OPERATOR <+> (LEFTARG = vector, RIGHTARG = vector, PROCEDURE = l1_distance, COMMUTATOR = '<+>');
CREATE OPERATOR = (LEFTARG = vector, RIGHTARG = vector, PROCEDURE = vector_eq, COMMUTATOR = '=',
                   NEGATOR = '<>');
CREATE OPERATOR <> (LEFTARG = vector, RIGHTARG = vector, PROCEDURE = vector_ne, COMMUTATOR = '<>',
                    NEGATOR = '=');
