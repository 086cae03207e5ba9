"""Example: shows the installed module's version."""
import _vek_client_imp as m

print(m.__doc__)
print("version", m.__version__)
