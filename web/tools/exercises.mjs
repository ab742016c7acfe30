// exercises.mjs DIR OUT: gathers the exercise files of DIR's folders
// (DIR/NAME/exercise.toml) into OUT (JSON) for the page's Tests panel.
import fs from 'node:fs';
import path from 'node:path';

const [dir, out] = process.argv.slice(2);
const exercises = [];
for (const name of fs.readdirSync(dir).sort()) {
  const file = path.join(dir, name, 'exercise.toml');
  if (fs.existsSync(file)) exercises.push({ name, toml: fs.readFileSync(file, 'utf8') });
}
fs.writeFileSync(out, JSON.stringify(exercises));
