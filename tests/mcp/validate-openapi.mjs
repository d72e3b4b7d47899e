// Validates an OpenAPI document against the OpenAPI 3.1 schema and checks that its
// references resolve. Usage: node validate-openapi.mjs FILE; exits 1 with the problems otherwise.
import SwaggerParser from '@apidevtools/swagger-parser';

try {
  await SwaggerParser.validate(process.argv[2]);
} catch (error) {
  console.error(`${process.argv[2]}: ${error.message}`);
  process.exit(1);
}
